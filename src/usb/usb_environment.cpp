/*
 * Builds the buses and hot-plug sources in matching pairs, so that devices of each listed kind
 * also have a source for their arrivals and removals. The hidraw pair is added on request; the
 * virtual pair is part of every environment.
 */
#include "usb/usb_environment.h"

#include "usb/hid_bus.h"

namespace usb {

UsbEnvironment make_usb_environment(bool with_hid, const std::string& socket_dir, VirtualBus::Notice notice) {
  UsbEnvironment env;
  env.virtual_bus = std::make_shared<VirtualBus>(socket_dir);
  env.virtual_bus->set_notice(std::move(notice));
  std::vector<std::shared_ptr<DeviceBus>> buses;
  std::vector<std::unique_ptr<HotplugSource>> sources;
  if (with_hid) {
    env.hid_bus = std::make_shared<HidBus>();
    buses.push_back(env.hid_bus);
    sources.push_back(std::make_unique<UdevHotplugSource>());
  }
  // Added after the hidraw bus, so real emulators come first in the combined list.
  buses.push_back(env.virtual_bus);
  sources.push_back(std::make_unique<VirtualHotplugSource>(env.virtual_bus));
  env.bus = std::make_shared<CompositeBus>(std::move(buses));
  env.hotplug = std::make_unique<CompositeHotplugSource>(std::move(sources));
  return env;
}

}  // namespace usb
