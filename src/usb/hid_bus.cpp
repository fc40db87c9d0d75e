/*
 * Lists HID device nodes, keeps those of one vendor and product, and turns them into DeviceInfo
 * entries sorted by path, with names that differ from each other. A transport is made from an
 * entry's locator, the device node, which it locks, opens, reads and writes. Inside the transport
 * one mutex covers the calls on the open device, and a count of writers makes the reader step
 * aside. Windows builds take only the listing, path and naming code from here.
 */
#include "usb/hid_bus.h"

#ifndef _WIN32
#include <hidapi.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/device_lock.h"
#include "platform/trace.h"

namespace usb {

#ifndef _WIN32
namespace {

// Reads go in short slices so that a writer waits at most one slice: this hidapi's read and
// write may not run at the same time on one device (they share its error record).
class HidTransport : public Transport {
public:
  static constexpr int READ_SLICE_MS = 10;

  explicit HidTransport(std::string devnode) : devnode_(std::move(devnode)) {}
  ~HidTransport() override { close(); }

  int open() override {
    // Locking comes before opening, so a node another program has locked is refused without being
    // opened. The lock moves into the object only once the open has worked.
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
    // Set before waiting for io_, so a reader gives up at its next check instead of running to its
    // deadline. Nothing here clears it: a transport serves one open and close.
    closed_ = true;
    std::lock_guard lock(io_);
    // The handle is closed before the node lock goes, so the next program to get the lock does not
    // meet this handle still open.
    if (device_) hid_close(device_);
    device_ = nullptr;
    node_lock_.release();
    io_free_.notify_all();
  }

  bool write_report(const Report& report) override {
    unsigned char buffer[REPORT_SIZE + 1];
    buffer[0] = 0;  // the emulator's reports are not numbered
    std::memcpy(buffer + 1, report.data(), REPORT_SIZE);
    // Counted before asking for io_, so the reader sees a writer that is still waiting and keeps
    // off the mutex until the count is back to 0.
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
      // A timeout of 25 ms becomes slices of 10, 10 and about 5. The lower bound matters too: past
      // the deadline left is negative, which hidapi would take as a wait without end, while 0
      // still polls once.
      int n = hid_read_timeout(device_, buffer, sizeof buffer, int(std::clamp<long>(left.count(), 0, READ_SLICE_MS)));
      if (n < 0) return ReadResult::Gone;
      if (n > 0) {
        report.fill(0);
        std::memcpy(report.data(), buffer, size_t(n));
        return ReadResult::Report;
      }
      // left was measured before the read, so a remainder of one slice or less has just been used
      // up.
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
    hint_ = open_failure_reason(error, devnode_, {});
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

std::unique_ptr<Transport> HidBus::make_transport(const DeviceInfo& device) {
  return std::make_unique<HidTransport>(device.locator);
}

std::vector<HidNode> enumerate_hidraw_nodes(std::string* failure) {
  std::vector<HidNode> nodes;
  // hid_enumerate gives nothing both when none is there and when hidapi cannot start.
  if (hid_init() != 0) {
    *failure = "hid_init";
    return nodes;
  }
  hid_device_info* list = hid_enumerate(0, 0);
  for (hid_device_info* info = list; info; info = info->next) {
    HidNode node{info->path ? info->path : "", {}, info->vendor_id, info->product_id};
    node.devpath = platform::hid_node_devpath(node.devnode);
    // A node whose USB identity cannot be found is still listed, with serial and location empty.
    if (std::optional<platform::HidUsbIdentity> usb = platform::hid_usb_identity(node.devpath)) {
      node.serial = std::move(usb->serial);
      node.location = std::move(usb->port);
    }
    nodes.push_back(std::move(node));
  }
  hid_free_enumeration(list);
  return nodes;
}
#endif

std::string hid_interface_path(const platform::HidInterfaceName& name) {
  return make_interface_path(name.vid, name.pid, name.instance);
}

HidBus::HidBus(Enumerator enumerator)
    : enumerator_(enumerator ? std::move(enumerator) : Enumerator(enumerate_hidraw_nodes)) {}

std::vector<DeviceInfo> HidBus::enumerate(uint16_t vid, uint16_t pid) {
  std::vector<std::pair<DeviceInfo, HidNameSource>> found;
  std::string failure;
  const std::vector<HidNode> nodes = enumerator_(&failure);
  // exchange returns the earlier state, so when two threads fail at once only one of them calls
  // notice_; a listing that works arms it again.
  if (failure.empty()) failing_ = false;
  else if (!failing_.exchange(true) && notice_) notice_(failure);
  for (const HidNode& node : nodes) {
    if (node.vid != vid || node.pid != pid) continue;
    // hidapi lists a node once per top-level usage; the device is the node.
    if (std::any_of(found.begin(), found.end(), [&](const auto& d) { return d.first.locator == node.devnode; }))
      continue;
    std::optional<platform::HidInterfaceName> name = platform::hid_interface_name(node.devpath);
    // Without an interface name the node's own name stands in as the instance, so the device still
    // gets a path. The fallback name is what follows the last '&': "0003&0004&hidraw3" gives
    // "hidraw3", and an instance with no '&' is used whole.
    const std::string instance = name ? name->instance : platform::hid_node_name(node.devnode);
    const size_t last = instance.rfind('&');
    const std::string path = name ? hid_interface_path(*name) : make_interface_path(vid, pid, instance);
    found.push_back({{path, node.devnode, vid, pid, false},
                     {node.serial, node.location, instance.substr(last == std::string::npos ? 0 : last + 1)}});
  }
  // Sorted before naming, because the "~2" suffixes go by position; the names then do not depend
  // on the order the nodes were listed in.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first.path < b.first.path; });
  std::vector<HidNameSource> sources;
  for (const auto& [device, source] : found) sources.push_back(source);
  const std::vector<std::string> names = hid_device_names(sources);
  std::vector<DeviceInfo> devices;
  for (size_t i = 0; i < found.size(); ++i) {
    DeviceInfo& device = devices.emplace_back(std::move(found[i].first));
    device.name = names[i];
    // A node another program has locked is listed as held, and by whom where the OS tells.
    if (std::optional<platform::LockHolder> holder = platform::device_lock_holder(device.locator)) {
      device.held = true;
      device.holder = holder->program;
      device.holder_process = holder->process;
    }
  }
  return devices;
}

namespace {

std::string name_text(std::string_view text) {
  std::string kept;
  // The cast keeps UTF-8 bytes: where char is signed they are negative and would count as control
  // characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) kept += c;
  const size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

}  // namespace

// Two devices with serial "A1" at ports "1-2" and "1-3" become "A1@1-2" and "A1@1-3"; with no
// location known they become "A1" and "A1~2". The serials are all cleaned first, since whether one
// is shared depends on the whole list.
std::vector<std::string> hid_device_names(const std::vector<HidNameSource>& sources) {
  std::vector<std::string> serials, names;
  for (const HidNameSource& source : sources) serials.push_back(name_text(source.serial));
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string location = name_text(sources[i].location);
    const std::string& serial = serials[i];
    const bool shared = !serial.empty() && std::count(serials.begin(), serials.end(), serial) > 1;
    std::string name = serial.empty() ? (location.empty() ? name_text(sources[i].fallback) : location)
                       : shared && !location.empty() ? serial + "@" + location
                                                     : serial;
    const std::string base = name;
    // Each try starts from base, so a third "A1" becomes "A1~3" and not "A1~2~3".
    for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n) name = base + "~" + std::to_string(n);
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace usb
