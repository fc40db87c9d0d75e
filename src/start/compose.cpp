#include "start/application.h"

#include "model/usb_device.h"
#include "usb/socket_link.h"

// Apart from the rest of the start so that the window logic's tests compose the window as the
// program does, without a desktop.
WindowParts CDOVEREApp::compose(const StartOptions& options) {
  WindowParts parts;
  const std::string socket_dir = options.socket_dir.empty() ? usb::emulator_socket_dir() : options.socket_dir;
  parts.usb = usb::make_usb_environment(options.with_hid, socket_dir);
  parts.emulator = std::make_unique<emu::EmulatorSocket>(parts.usb.virtual_bus, options.scenario, options.emu_trace);
  // What the run learns of each emulator, by its name, for as long as the program runs.
  parts.memories = std::make_unique<session::ChipMemories>();
  return parts;
}
