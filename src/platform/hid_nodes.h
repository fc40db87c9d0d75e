#pragma once
// How the OS names HID nodes, in the parts a device-interface path is made of. Enumeration
// and the device monitor both name a node this way, so the two compare equal for one device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct HidInterfaceName {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string instance;  // "0003&0004&hidraw3": the bus, the HID device's instance, the node
};

// From the kernel's device path of a hidraw node (".../0003:03EC:0206.0004/hidraw/hidraw3");
// on Windows from the node's device-interface path, which is its device path there.
// The parent's name is in the path itself, so this works for removal events too, when the
// parent can no longer be looked up. Nothing when the path names no HID parent.
std::optional<HidInterfaceName> hid_interface_name(std::string_view devpath);
// For a node whose device path does not name its parent: from the parent's HID_ID property
// ("0003:000003EC:00000206") and the node's name, with the instance "0".
std::optional<HidInterfaceName> hid_interface_name_of_id(const std::string& hid_id, std::string_view node);
// The kernel's device path of the node at devnode ("/dev/hidraw3"), empty when unknown.
std::string hid_node_devpath(const std::string& devnode);
// The node's own name ("hidraw7" for "/dev/hidraw7"): the instance when nothing more is known.
std::string hid_node_name(const std::string& devnode);

// What the USB device a hidraw node belongs to says of itself, as sysfs under sysfs_root
// keeps it: its serial number (empty when it has none) and its port path ("1-2.3", stable
// while it stays in that port). Nothing when the node's device path names no USB device
// (Bluetooth, a virtual HID device) or on Windows, where enumeration asks the device itself.
struct HidUsbIdentity {
  std::string serial;
  std::string port;
};
std::optional<HidUsbIdentity> hid_usb_identity(std::string_view devpath, const std::string& sysfs_root = "/sys");

}  // namespace platform
