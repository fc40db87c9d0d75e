#include "usb/hid_bus.h"

#include <hidapi.h>
#include <libudev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/device_lock.h"
#include "platform/trace.h"

namespace usb {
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

// "0003:03EC:0206.0004"
bool parse_hid_name(std::string_view name, HidrawIdentity& id) {
  if (name.size() < 16 || name[4] != ':' || name[9] != ':' || name[14] != '.') return false;
  uint16_t instance = 0;
  if (!parse_hex(name.substr(0, 4), id.bus) || !parse_hex(name.substr(5, 4), id.vid) ||
      !parse_hex(name.substr(10, 4), id.pid) || !parse_hex(name.substr(15), instance))
    return false;
  id.instance = std::string(name.substr(15));
  return true;
}

// Reads go in short slices so that a writer waits at most one slice: this hidapi's read and
// write may not run at the same time on one device (they share its error record).
class HidTransport : public Transport {
public:
  static constexpr int READ_SLICE_MS = 10;

  explicit HidTransport(std::string devnode) : devnode_(std::move(devnode)) {}
  ~HidTransport() override { close(); }

  int open() override {
    platform::DeviceLock node_lock;
    if (platform::IoStatus status = node_lock.take(devnode_); status != platform::IoStatus::Ok) return fail(status);
    hid_device* device = hid_open_path(devnode_.c_str());
    if (!device) return fail(platform::IoStatus::Disconnected);  // node_lock lets go
    std::lock_guard lock(io_);
    node_lock_ = std::move(node_lock);
    device_ = device;
    return 0;
  }

  void close() override {
    closed_ = true;
    std::lock_guard lock(io_);
    if (device_) hid_close(device_);
    device_ = nullptr;
    node_lock_.release();
    io_free_.notify_all();
  }

  bool write_report(const Report& report) override {
    unsigned char buffer[REPORT_SIZE + 1];
    buffer[0] = 0;  // the emulator's reports are not numbered
    std::memcpy(buffer + 1, report.data(), REPORT_SIZE);
    ++writers_;
    std::unique_lock lock(io_);
    const bool ok = device_ && !closed_ && hid_write(device_, buffer, sizeof buffer) == int(sizeof buffer);
    --writers_;
    lock.unlock();
    io_free_.notify_all();
    return ok;
  }

  ReadResult read_report(Report& report, int timeout_ms) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock lock(io_);
    for (;;) {
      io_free_.wait(lock, [&] { return writers_ == 0 || closed_; });
      if (closed_ || !device_) return ReadResult::Gone;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      unsigned char buffer[REPORT_SIZE];
      int n = hid_read_timeout(device_, buffer, sizeof buffer, int(std::clamp<long>(left.count(), 0, READ_SLICE_MS)));
      if (n < 0) return ReadResult::Gone;
      if (n > 0) {
        report.fill(0);
        std::memcpy(report.data(), buffer, size_t(n));
        return ReadResult::Report;
      }
      if (left.count() <= READ_SLICE_MS) return ReadResult::Timeout;
      // Let a waiting writer in between two slices.
      lock.unlock();
      lock.lock();
    }
  }

  std::string failure_hint() const override { return hint_; }

private:
  int fail(platform::IoStatus status) {
    const int error = system_error_of(status);
    hint_ = error == ERROR_ACCESS_DENIED ? platform::device_access_hint(devnode_) : std::string();
    return error;
  }

  std::string devnode_;
  std::string hint_;
  std::atomic<bool> closed_{false};
  std::atomic<int> writers_{0};
  std::mutex io_;  // guards device_ and node_lock_, and every hidapi call on device_
  std::condition_variable io_free_;
  hid_device* device_ = nullptr;
  platform::DeviceLock node_lock_;
};

}  // namespace

std::optional<HidrawIdentity> parse_hidraw_devpath(std::string_view devpath) {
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
  const size_t hid_at = rest.rfind('/');
  HidrawIdentity id;
  if (!parse_hid_name(rest.substr(hid_at == std::string_view::npos ? 0 : hid_at + 1), id)) return std::nullopt;
  id.node = std::string(node);
  return id;
}

std::string hidraw_interface_path(const HidrawIdentity& id) {
  char bus[8];
  std::snprintf(bus, sizeof bus, "%04X", id.bus);
  return make_interface_path(id.vid, id.pid, std::string(bus) + "&" + id.instance + "&" + id.node);
}

HidBus::HidBus(Enumerator enumerator)
    : enumerator_(enumerator ? std::move(enumerator) : Enumerator(enumerate_hidraw_nodes)) {}

std::vector<DeviceInfo> HidBus::enumerate(uint16_t vid, uint16_t pid) {
  std::vector<DeviceInfo> devices;
  for (const HidNode& node : enumerator_()) {
    if (node.vid != vid || node.pid != pid) continue;
    // hidapi lists a node once per top-level usage; the device is the node.
    if (std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.locator == node.devnode; }))
      continue;
    std::optional<HidrawIdentity> id = parse_hidraw_devpath(node.devpath);
    std::string path;
    if (id) {
      path = hidraw_interface_path(*id);
    } else {
      const size_t slash = node.devnode.rfind('/');
      path = make_interface_path(vid, pid, node.devnode.substr(slash == std::string::npos ? 0 : slash + 1));
    }
    devices.push_back({path, node.devnode, vid, pid, false});
  }
  std::sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.path < b.path; });
  return devices;
}

std::unique_ptr<Transport> HidBus::make_transport(const DeviceInfo& device) {
  return std::make_unique<HidTransport>(device.locator);
}

std::vector<HidNode> enumerate_hidraw_nodes() {
  std::vector<HidNode> nodes;
  hid_device_info* list = hid_enumerate(0, 0);
  udev* context = udev_new();
  for (hid_device_info* info = list; info; info = info->next) {
    HidNode node{info->path ? info->path : "", {}, info->vendor_id, info->product_id};
    const size_t slash = node.devnode.rfind('/');
    if (context && slash != std::string::npos) {
      const std::string sysname = node.devnode.substr(slash + 1);
      if (udev_device* device = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str())) {
        if (const char* devpath = udev_device_get_devpath(device)) node.devpath = devpath;
        udev_device_unref(device);
      }
    }
    nodes.push_back(std::move(node));
  }
  if (context) udev_unref(context);
  hid_free_enumeration(list);
  return nodes;
}

}  // namespace usb
