#pragma once
// Real emulators on hidraw: listed through hidapi, named by the device-interface path built
// from the kernel's device path, opened exclusively (an advisory lock on the device node, so
// that a second program gets the sharing-violation error) and driven through hidapi.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usb/transport.h"

namespace usb {

// What the kernel's device path of a hidraw node tells: the HID device above it
// ("0003:03EC:0206.0004": bus, vendor, product, instance) and the node's name.
struct HidrawIdentity {
  uint16_t bus = 0;
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string instance;  // the hex instance number after the dot
  std::string node;      // "hidraw3"
};

// Parses ".../0003:03EC:0206.0004/hidraw/hidraw3". The parent's name is in the path itself,
// so this works for removal events too, when the parent can no longer be read from sysfs.
std::optional<HidrawIdentity> parse_hidraw_devpath(std::string_view devpath);
// "\\?\HID#VID_03EC&PID_0206#0003&0004&hidraw3#{...}".
std::string hidraw_interface_path(const HidrawIdentity& id);

// One hidraw node as enumeration reports it.
struct HidNode {
  std::string devnode;  // "/dev/hidraw3"
  std::string devpath;  // the kernel's device path, empty when unknown
  uint16_t vid = 0;
  uint16_t pid = 0;
};

class HidBus : public DeviceBus {
public:
  using Enumerator = std::function<std::vector<HidNode>()>;

  // enumerator lists every hidraw node (the default asks hidapi and udev); tests give their own.
  explicit HidBus(Enumerator enumerator = {});
  // One entry per node of this vendor and product, named by interface path, sorted by path.
  std::vector<DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override;
  std::unique_ptr<Transport> make_transport(const DeviceInfo& device) override;

private:
  Enumerator enumerator_;
};

std::vector<HidNode> enumerate_hidraw_nodes();

}  // namespace usb
