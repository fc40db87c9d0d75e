#pragma once
// The buses and hot-plug sources the application uses: real emulators on hidraw and virtual
// ones (in this process and vuv-emu processes) side by side.

#include <memory>
#include <string>

#include "usb/hid_bus.h"
#include "usb/hotplug.h"
#include "usb/transport.h"
#include "usb/virtual_bus.h"

namespace usb {

struct UsbEnvironment {
  std::shared_ptr<VirtualBus> virtual_bus;  // plug an in-process emulator here
  std::shared_ptr<DeviceBus> bus;           // give this to Usbio
  std::unique_ptr<HotplugSource> hotplug;   // give this to DeviceLink::start_up
  std::shared_ptr<HidBus> hid_bus;          // the real emulators' bus; null without HID
};

// The in-process virtual emulator as the host sees it: plugged in at start-up when asked, and
// plugged in or unplugged from the menu. Called on the user-interface thread.
class EmulatorPlug {
public:
  virtual ~EmulatorPlug() = default;
  // Plugs it into the virtual bus; false, with the reason in *error, when it cannot start.
  virtual bool plug(std::string* error) = 0;
  virtual void unplug() = 0;
  virtual bool plugged() const = 0;
  // Takes the chip out of the emulator's socket and puts a fresh one in; false when it is not
  // plugged in or its chip cannot be changed from here.
  virtual bool swap_chip() { return false; }
};

// with_hid false leaves out the hidraw bus and the udev monitor (tests, headless runs).
// notice hears of refused emulator sockets (VirtualBus::set_notice).
UsbEnvironment make_usb_environment(bool with_hid, const std::string& socket_dir, VirtualBus::Notice notice = {});

}  // namespace usb
