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
  std::string serial{};    // the device's serial number, empty when it has none or it is not read
  std::string location{};  // the port it is plugged into ("Port_#0002.Hub_#0001"; "1-2.3" on Linux), empty when unknown
};

// What a device can be told apart by when it is named.
struct HidNameSource {
  std::string serial;
  std::string location;
  std::string fallback;  // the name when it has neither: the last part of its instance ("hidraw3")
};
// One name per device, in order: its serial number where it has one, else its port location,
// else the fallback. Devices that share a serial number get "@" and their location appended;
// a name still taken by an earlier device gets "~2", "~3", ... Control characters and the
// spaces around the text do not count (they are not the device's to put in a name).
std::vector<std::string> hid_device_names(const std::vector<HidNameSource>& sources);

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
  // One entry per node of this vendor and product, with its interface path and its name
  // (hid_device_names), sorted by path; a node under a device lock is held, with its holder.
  std::vector<DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override;
  std::unique_ptr<Transport> make_transport(const DeviceInfo& device) override;

private:
  Enumerator enumerator_;
  Notice notice_;
  std::atomic<bool> failing_{false};
};

std::vector<HidNode> enumerate_hidraw_nodes(std::string* failure);

}  // namespace usb
