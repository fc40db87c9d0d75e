#include "platform/hid_nodes.h"

#ifndef _WIN32
#include <libudev.h>
#endif

#include <cstdio>
#include <fstream>

namespace platform {
namespace {

bool parse_hex(std::string_view text, uint16_t& value) {
  if (text.empty() || text.size() > 4) return false;
  unsigned v = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    v = v * 16 + unsigned(digit);
  }
  value = uint16_t(v);
  return true;
}

#ifndef _WIN32
HidInterfaceName make_name(uint16_t bus, uint16_t vid, uint16_t pid, std::string_view instance, std::string_view node) {
  char bus_text[8];
  std::snprintf(bus_text, sizeof bus_text, "%04X", bus);
  HidInterfaceName name{vid, pid, bus_text};
  name.instance.append("&").append(instance).append("&").append(node);
  return name;
}
#endif

}  // namespace

#ifdef _WIN32

// Windows names the node by its device-interface path already:
// "\\\\?\\hid#vid_03ec&pid_0206#7&2f1a3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}". The
// letters' case differs between enumeration and notifications, so the instance is kept in
// capitals.
std::optional<HidInterfaceName> hid_interface_name(std::string_view devpath) {
  auto upper = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
  };
  const std::string path = upper(devpath);
  const std::string_view head = "\\\\?\\HID#VID_";
  if (path.compare(0, head.size(), head) != 0) return std::nullopt;
  // VID_xxxx&PID_xxxx[&...]#instance#{class}
  const size_t ids_end = path.find('#', head.size());
  const size_t instance_end = ids_end == std::string::npos ? ids_end : path.find('#', ids_end + 1);
  if (instance_end == std::string::npos || instance_end == ids_end + 1) return std::nullopt;
  const std::string_view ids = std::string_view(path).substr(head.size(), ids_end - head.size());
  uint16_t vid = 0, pid = 0;
  if (ids.size() < 13 || ids.substr(4, 5) != "&PID_" || !parse_hex(ids.substr(0, 4), vid) ||
      !parse_hex(ids.substr(9, 4), pid))
    return std::nullopt;
  return HidInterfaceName{vid, pid, path.substr(ids_end + 1, instance_end - ids_end - 1)};
}

std::string hid_node_devpath(const std::string& devnode) { return devnode; }

std::string hid_node_name(const std::string& devnode) { return devnode; }

std::optional<HidUsbIdentity> hid_usb_identity(std::string_view, const std::string&) { return std::nullopt; }

#else

std::optional<HidInterfaceName> hid_interface_name(std::string_view devpath) {
  // The last three components: <hid device>/hidraw/<node>.
  const size_t node_at = devpath.rfind('/');
  if (node_at == std::string_view::npos) return std::nullopt;
  std::string_view node = devpath.substr(node_at + 1);
  std::string_view rest = devpath.substr(0, node_at);
  const std::string_view middle = "/hidraw";
  if (node.substr(0, 6) != "hidraw" || node.size() == 6 || rest.size() < middle.size() ||
      rest.substr(rest.size() - middle.size()) != middle)
    return std::nullopt;
  rest.remove_suffix(middle.size());
  // The HID device: "0003:03EC:0206.0004", bus, vendor, product and instance.
  const size_t hid_at = rest.rfind('/');
  const std::string_view hid = rest.substr(hid_at == std::string_view::npos ? 0 : hid_at + 1);
  if (hid.size() < 16 || hid[4] != ':' || hid[9] != ':' || hid[14] != '.') return std::nullopt;
  uint16_t bus = 0, vid = 0, pid = 0, instance = 0;
  if (!parse_hex(hid.substr(0, 4), bus) || !parse_hex(hid.substr(5, 4), vid) || !parse_hex(hid.substr(10, 4), pid) ||
      !parse_hex(hid.substr(15), instance))
    return std::nullopt;
  return make_name(bus, vid, pid, hid.substr(15), node);
}

std::optional<HidInterfaceName> hid_interface_name_of_id(const std::string& hid_id, std::string_view node) {
  unsigned bus = 0, vid = 0, pid = 0;
  if (std::sscanf(hid_id.c_str(), "%x:%x:%x", &bus, &vid, &pid) != 3) return std::nullopt;
  return make_name(uint16_t(bus), uint16_t(vid), uint16_t(pid), "0", node);
}

std::string hid_node_devpath(const std::string& devnode) {
  std::string devpath;
  const size_t slash = devnode.rfind('/');
  if (slash == std::string::npos) return devpath;
  udev* context = udev_new();
  if (!context) return devpath;
  const std::string sysname = devnode.substr(slash + 1);
  if (udev_device* device = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str())) {
    if (const char* path = udev_device_get_devpath(device)) devpath = path;
    udev_device_unref(device);
  }
  udev_unref(context);
  return devpath;
}

std::string hid_node_name(const std::string& devnode) {
  const size_t slash = devnode.rfind('/');
  return devnode.substr(slash == std::string::npos ? 0 : slash + 1);
}

namespace {

// A USB device's own folder is named by its port path: the bus, '-', then the port on each hub
// from the root ("1-2.3"). Root hubs ("usb1") and interfaces ("1-2.3:1.0") are named otherwise.
bool is_usb_port_path(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  bool digit_before = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if ((c == '.' && i > dash) || i == dash) {
      if (!digit_before) return false;
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

}  // namespace

// The nearest folder above the node named by a port path is its USB device; its "serial"
// attribute is the serial number string the device gave the kernel, if it gave one.
std::optional<HidUsbIdentity> hid_usb_identity(std::string_view devpath, const std::string& sysfs_root) {
  for (size_t end = devpath.size(); end > 0 && end != std::string_view::npos;) {
    const size_t slash = devpath.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = devpath.substr(start, end - start);
    if (is_usb_port_path(component)) {
      HidUsbIdentity identity{{}, std::string(component)};
      std::ifstream serial(sysfs_root + std::string(devpath.substr(0, end)) + "/serial");
      // The kernel gives at most 126 characters and a newline; a fake or broken file gets no more.
      char text[256] = {};
      serial.read(text, sizeof text - 1);
      identity.serial.assign(text, size_t(serial.gcount()));
      identity.serial = identity.serial.substr(0, identity.serial.find('\n'));
      return identity;
    }
    end = slash;
  }
  return std::nullopt;
}

#endif

}  // namespace platform
