#pragma once
// Real emulators on hidraw: listed through hidapi, named by the device-interface path built
// from the kernel's device path, opened exclusively (an advisory lock on the device node, so
// that a second program gets the sharing-violation error) and driven through hidapi.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/hid_nodes.h"
#include "usb/transport.h"

namespace usb {

// "\\?\HID#VID_03EC&PID_0206#0003&0004&hidraw3#{...}": a node's device-interface path.
std::string hid_interface_path(const platform::HidInterfaceName& name);

// One hidraw node as enumeration reports it.
struct HidNode {
  std::string devnode;  // "/dev/hidraw3"
  std::string devpath;  // the OS's device path (platform::hid_node_devpath), empty when unknown
  uint16_t vid = 0;
  uint16_t pid = 0;
};

class HidBus : public DeviceBus {
public:
  // Lists every hidraw node; when the system cannot list HID devices at all, says why in
  // *failure (left empty otherwise, also when nothing is found).
  using Enumerator = std::function<std::vector<HidNode>(std::string* failure)>;
  using Notice = std::function<void(const std::string& failure)>;

  // enumerator: the default asks hidapi and the OS; tests give their own.
  explicit HidBus(Enumerator enumerator = {});
  // Hears when HID devices cannot be listed: once, and again only after a listing worked.
  // Set before the bus is used; called on the enumerating thread.
  void set_notice(Notice notice) { notice_ = std::move(notice); }
  // One entry per node of this vendor and product, named by interface path, sorted by path.
  std::vector<DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override;
  std::unique_ptr<Transport> make_transport(const DeviceInfo& device) override;

private:
  Enumerator enumerator_;
  Notice notice_;
  std::atomic<bool> failing_{false};
};

std::vector<HidNode> enumerate_hidraw_nodes(std::string* failure);

}  // namespace usb
