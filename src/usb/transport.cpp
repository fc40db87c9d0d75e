/*
 * Works out the name a user knows an emulator by, and joins several buses into one. Listing and
 * opening both ask each bus for its current devices, so no record of which bus owns which path has
 * to be kept in step with devices coming and going.
 */
#include "usb/transport.h"

#include <algorithm>

namespace usb {

std::string emulator_name(const DeviceInfo& info) {
  if (!info.name.empty()) return info.name;
  // "\\?\HID#VID_03EC&PID_0206#VIRTUAL&SOCKET&emu0#{...}": the instance is the third part.
  std::string instance = info.path;
  const size_t first = instance.find('#');
  const size_t second = first == std::string::npos ? first : instance.find('#', first + 1);
  const size_t third = second == std::string::npos ? second : instance.find('#', second + 1);
  // With two '#' signs third is npos and the oversized count makes substr take the rest; with
  // fewer the whole path stays. The example leaves VIRTUAL&SOCKET&emu0 here, then emu0 after the
  // last '&'.
  if (second != std::string::npos) instance = instance.substr(second + 1, third - second - 1);
  const size_t amp = instance.rfind('&');
  return amp == std::string::npos ? instance : instance.substr(amp + 1);
}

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
