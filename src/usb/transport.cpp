#include "usb/transport.h"

#include <algorithm>

namespace usb {

CompositeBus::CompositeBus(std::vector<std::shared_ptr<DeviceBus>> buses) : buses_(std::move(buses)) {}

std::vector<DeviceInfo> CompositeBus::enumerate(uint16_t vid, uint16_t pid) {
  std::vector<DeviceInfo> all;
  for (auto& bus : buses_) {
    std::vector<DeviceInfo> some = bus->enumerate(vid, pid);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::unique_ptr<Transport> CompositeBus::make_transport(const DeviceInfo& device) {
  // The bus that lists the path now is the one that can reach it.
  for (auto& bus : buses_) {
    const std::vector<DeviceInfo> some = bus->enumerate(device.vid, device.pid);
    if (std::any_of(some.begin(), some.end(), [&](const DeviceInfo& d) { return d.path == device.path; }))
      return bus->make_transport(device);
  }
  return nullptr;
}

}  // namespace usb
