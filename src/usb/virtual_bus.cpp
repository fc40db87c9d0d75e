#include "usb/virtual_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "i18n/i18n.h"
#include "platform/device_lock.h"
#include "platform/trace.h"
#include "platform/paths.h"
#include "usb/socket_link.h"

namespace usb {
namespace {

constexpr const char* FOLDER_REFUSED = "忽略仿真器目录%s：它不是本用户独占的目录(0700)!";
constexpr const char* SOCKET_REFUSED = "忽略仿真器%s：它的进程不属于本用户!";

std::string format_notice(const char* format, const std::string& path) {
  const int size = std::snprintf(nullptr, 0, format, path.c_str());
  std::string line(size_t(std::max(size, 0)), '\0');
  std::snprintf(line.data(), line.size() + 1, format, path.c_str());
  return line;
}

}  // namespace

// --- VirtualPort ---------------------------------------------------------------------------

VirtualPort::VirtualPort(std::shared_ptr<VirtualDevice> device) : device_(std::move(device)) {}

void VirtualPort::send_input(const Report& report) {
  {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    if (input_.size() >= INPUT_QUEUE_MAX) {
      VUV_TRACE("virtual device input queue full, report dropped\n");
      return;
    }
    input_.push_back(report);
  }
  // Woken after the lock is released, the reader does not block on it at once.
  changed_.notify_all();
}

uint64_t VirtualPort::acquire(int& error) {
  std::lock_guard device_lock(device_mutex_);
  uint64_t session;
  {
    std::lock_guard lock(mutex_);
    if (!plugged_) {
      error = ERROR_FILE_NOT_FOUND;
      return 0;
    }
    if (session_) {
      error = ERROR_SHARING_VIOLATION;
      return 0;
    }
    session = session_ = ++last_session_;
    input_.clear();
  }
  error = 0;
  device_->on_open(*this);
  return session;
}

void VirtualPort::release(uint64_t session) {
  std::lock_guard device_lock(device_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!session || session_ != session) return;
    session_ = 0;
    input_.clear();
    changed_.notify_all();
  }
  device_->on_close();
}

bool VirtualPort::write(uint64_t session, const Report& report) {
  std::lock_guard device_lock(device_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (!session || session_ != session) return false;
  }
  return device_->on_output_report(report);
}

ReadResult VirtualPort::read(uint64_t session, Report& report, int timeout_ms) {
  std::unique_lock lock(mutex_);
  const bool ready = changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [&] { return session_ != session || !input_.empty(); });
  if (session_ != session) return ReadResult::Gone;
  if (!ready) return ReadResult::Timeout;
  report = input_.front();
  input_.pop_front();
  return ReadResult::Report;
}

void VirtualPort::set_plugged(bool plugged) {
  std::lock_guard device_lock(device_mutex_);
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    plugged_ = plugged;
    if (!plugged && session_) {
      session_ = 0;
      input_.clear();
      changed_.notify_all();
      ended = true;
    }
  }
  if (ended) device_->on_close();
}

bool VirtualPort::held() {
  std::lock_guard lock(mutex_);
  return session_ != 0;
}

// --- transports ----------------------------------------------------------------------------

namespace {

class LocalTransport : public Transport {
public:
  explicit LocalTransport(std::shared_ptr<VirtualPort> port) : port_(std::move(port)) {}
  ~LocalTransport() override { close(); }

  int open() override {
    int error = 0;
    session_ = port_->acquire(error);
    return error;
  }
  void close() override {
    uint64_t session = session_.exchange(0);
    if (session) port_->release(session);
  }
  bool write_report(const Report& report) override { return port_->write(session_, report); }
  ReadResult read_report(Report& report, int timeout_ms) override {
    const uint64_t session = session_;
    if (!session) return ReadResult::Gone;
    return port_->read(session, report, timeout_ms);
  }

private:
  std::shared_ptr<VirtualPort> port_;
  std::atomic<uint64_t> session_{0};
};

// Over a vuv-emu socket. Whichever thread needs the next frame reads it (the receiver for
// input reports, a writer for its result): what it reads for the other is left in inbox_ or
// results_. close() shuts the socket down, which wakes a pending read; the socket itself is
// released with the object, once no call can still be using it.
class SocketTransport : public Transport {
public:
  static constexpr int OPEN_TIMEOUT_MS = 1000;
  static constexpr int WRITE_TIMEOUT_MS = 1000;
  static constexpr size_t INBOX_MAX = VirtualPort::INPUT_QUEUE_MAX;

  SocketTransport(std::string socket_path, std::string socket_dir)
      : socket_path_(std::move(socket_path)), socket_dir_(std::move(socket_dir)) {}

  int open() override {
    if (platform::check_private_dir(socket_dir_) != platform::FolderCheck::Private) return ERROR_ACCESS_DENIED;
    platform::IoStatus status = platform::IoStatus::Ok;
    platform::LocalSocket socket = platform::LocalSocket::connect(socket_path_, &status);
    if (!socket.is_open()) return system_error_of(status);
    if (!served_by_this_user(socket)) return ERROR_ACCESS_DENIED;
    Report frame;
    if (!write_frame(socket, make_hello(INTENT_HOLD), OPEN_TIMEOUT_MS) || !read_frame(socket, frame, OPEN_TIMEOUT_MS))
      return ERROR_GEN_FAILURE;
    std::optional<HelloAnswer> answer = parse_answer(frame);
    if (!answer || answer->result) return answer ? answer->result : ERROR_NOT_SUPPORTED;
    socket_ = std::move(socket);
    return 0;
  }
  void close() override {
    if (socket_.is_open() && !closed_.exchange(true)) socket_.shutdown();
  }
  // The device's result decides, as a stalled endpoint would on USB.
  bool write_report(const Report& report) override {
    write_timed_out_ = false;
    if (!socket_.is_open() || closed_) return false;
    std::lock_guard write_lock(write_mutex_);
    const uint32_t number = ++sent_;
    if (!write_frame(socket_, report, WRITE_TIMEOUT_MS)) return false;
    std::unique_lock lock(mutex_);
    std::optional<bool> accepted;
    pump(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(WRITE_TIMEOUT_MS), [&] {
      while (!results_.empty() && !accepted) {
        if (results_.front().first == number) accepted = results_.front().second;
        results_.pop_front();  // older ones belong to writes that gave up
      }
      return accepted.has_value();
    });
    // No result from a device still connected: it has stopped taking reports.
    write_timed_out_ = !accepted && !gone_ && !closed_;
    return accepted.value_or(false);
  }
  bool write_timed_out() const override { return write_timed_out_; }
  ReadResult read_report(Report& report, int timeout_ms) override {
    if (!socket_.is_open() || closed_) return ReadResult::Gone;
    std::unique_lock lock(mutex_);
    if (pump(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), [&] { return !inbox_.empty(); })) {
      report = inbox_.front();
      inbox_.pop_front();
      return ReadResult::Report;
    }
    return gone_ ? ReadResult::Gone : ReadResult::Timeout;
  }

private:
  // Until ready() or the deadline: reads frames when no other thread does, else waits for
  // the one that does. False when not ready (time-out or the connection's end).
  template <typename Ready>
  bool pump(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Ready ready) {
    for (;;) {
      if (ready()) return true;
      if (gone_ || std::chrono::steady_clock::now() >= deadline) return false;
      if (reading_) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      reading_ = true;
      lock.unlock();
      const long n = read_some(deadline);
      lock.lock();
      reading_ = false;
      if (n < 0) gone_ = true;
      changed_.notify_all();
    }
  }

  // Reads toward the next frame (the reader's alone; a frame cut by the deadline is finished
  // by the next call) and files a whole one. -1 at the connection's end or on a bad frame.
  long read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const long n = socket_.receive_some(partial_.data() + have_, partial_.size() - have_,
                                        int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n <= 0) return n;
    have_ += size_t(n);
    if (have_ < partial_.size()) return n;
    have_ = 0;
    std::lock_guard lock(mutex_);
    if (partial_[0] == TAG_INPUT) {
      Report report;
      std::copy(partial_.begin() + 1, partial_.end(), report.begin());
      if (inbox_.size() < INBOX_MAX) inbox_.push_back(report);
    } else if (partial_[0] == TAG_RESULT) {
      results_.emplace_back(uint32_t(le16(&partial_[1])) | uint32_t(le16(&partial_[3])) << 16, partial_[5] == 0);
      if (results_.size() > INBOX_MAX) results_.pop_front();
    } else {
      return -1;  // not our device's framing: treat it as gone
    }
    return n;
  }

  std::string socket_path_;
  std::string socket_dir_;
  platform::LocalSocket socket_;
  std::atomic<bool> closed_{false};
  std::mutex write_mutex_;  // one output report and its result at a time
  uint32_t sent_ = 0;       // under write_mutex_
  std::mutex mutex_;        // guards what follows but partial_ and have_
  std::condition_variable changed_;
  bool reading_ = false;
  bool gone_ = false;
  std::atomic<bool> write_timed_out_{false};  // the writer's, read by the writer's caller
  std::deque<Report> inbox_;
  std::deque<std::pair<uint32_t, bool>> results_;
  DeviceFrame partial_{};  // the reading thread's alone
  size_t have_ = 0;
};

}  // namespace

// --- VirtualBus ----------------------------------------------------------------------------

std::string local_device_path(const std::string& name, uint16_t vid, uint16_t pid) {
  return make_interface_path(vid, pid, "VIRTUAL&LOCAL&" + name);
}

std::string socket_device_path(const std::string& name, uint16_t vid, uint16_t pid) {
  return make_interface_path(vid, pid, "VIRTUAL&SOCKET&" + name);
}

VirtualBus::VirtualBus(std::string socket_dir) : socket_dir_(std::move(socket_dir)) {}

void VirtualBus::plug(const std::string& name, std::shared_ptr<VirtualDevice> device, uint16_t vid, uint16_t pid) {
  DeviceInfo info{local_device_path(name, vid, pid), name, vid, pid, false};
  std::shared_ptr<VirtualPort> old;
  {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(name);
    if (it != locals_.end()) old = it->second.port;
    locals_[name] = Local{info, std::make_shared<VirtualPort>(std::move(device))};
  }
  if (old) old->set_plugged(false);
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_(true, info);
}

void VirtualBus::unplug(const std::string& name) {
  Local gone;
  {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(name);
    if (it == locals_.end()) return;
    gone = std::move(it->second);
    locals_.erase(it);
  }
  gone.port->set_plugged(false);
  std::lock_guard lock(listener_mutex_);
  if (listener_) listener_(false, gone.info);
}

void VirtualBus::set_listener(Listener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

std::vector<DeviceInfo> VirtualBus::local_devices() {
  std::lock_guard lock(mutex_);
  std::vector<DeviceInfo> devices;
  for (auto& [name, local] : locals_) {
    devices.push_back(local.info);
    devices.back().held = local.port->held();
  }
  return devices;
}

std::vector<DeviceInfo> VirtualBus::socket_devices() {
  {
    std::unique_lock lock(watch_mutex_);
    if (watching_) {
      // Only at the watcher's start is there a scan to wait for, and it probes in parallel.
      watch_changed_.wait_for(lock, std::chrono::milliseconds(FIRST_SCAN_WAIT_MS), [&] { return !watching_ || published_; });
      if (watching_) return watched_;
    }
  }
  SocketScan scan = scan_sockets();
  tell_refusals(std::move(scan.refusals));
  std::vector<DeviceInfo> devices;
  for (SocketDevice& found : scan.devices) devices.push_back(std::move(found.info));
  return devices;
}

VirtualBus::SocketScan VirtualBus::scan_sockets() {
  SocketScan scan;
  std::vector<SocketDevice>& devices = scan.devices;
  std::set<std::string>& refusals = scan.refusals;
  if (socket_dir_.empty()) return scan;
  if (platform::check_private_dir(socket_dir_) == platform::FolderCheck::NotPrivate) {
    refusals.insert(format_notice(i18n::tr(FOLDER_REFUSED), socket_dir_));
    return scan;
  }
  std::vector<std::pair<std::string, std::string>> candidates;  // device name, socket path
  std::error_code error;
  for (std::filesystem::directory_iterator it(platform::native_path(socket_dir_), error), end; !error && it != end;
       it.increment(error)) {
    const std::string file_name = platform::utf8_path(it->path().filename());
    std::optional<std::string> name = device_name_of_socket(file_name);
    const std::string path = platform::path_in(socket_dir_, file_name);
    if (name && platform::is_server_file(path)) candidates.emplace_back(*name, path);
  }

  // Rounds of PROBES_AT_ONCE, each one probe time however many stay silent (one descriptor
  // each is open during a round).
  std::vector<Probe> probes;
  for (size_t first = 0; first < candidates.size(); first += PROBES_AT_ONCE) {
    std::vector<std::string> paths;
    for (size_t i = first; i < std::min(candidates.size(), first + PROBES_AT_ONCE); ++i) paths.push_back(candidates[i].second);
    std::vector<Probe> round = probe_emulator_sockets(paths);
    probes.insert(probes.end(), round.begin(), round.end());
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& [name, socket_path] = candidates[i];
    if (probes[i].other_user) refusals.insert(format_notice(i18n::tr(SOCKET_REFUSED), socket_path));
    const std::optional<HelloAnswer>& answer = probes[i].answer;
    if (!answer || answer->result) continue;  // a stale file or not a device
    DeviceInfo info{socket_device_path(name, answer->vid, answer->pid), socket_path, answer->vid, answer->pid, answer->held};
    // A hold by this very process is one of its own that the device has not seen end yet (a
    // link just let go): named by nobody, as before the device told holders.
    if (answer->held && answer->holder_process != platform::current_process()) {
      info.holder = answer->holder;
      info.holder_process = answer->holder_process;
    }
    devices.push_back({std::move(info), answer->instance});
  }
  std::sort(devices.begin(), devices.end(), [](const SocketDevice& a, const SocketDevice& b) { return a.info.path < b.info.path; });
  return scan;
}

void VirtualBus::tell_refusals(std::set<std::string> refusals) {
  Notice notice;
  std::vector<std::string> fresh;
  {
    std::lock_guard lock(notice_mutex_);
    for (const std::string& line : refusals)
      if (!refused_.count(line)) fresh.push_back(line);
    refused_ = std::move(refusals);
    notice = notice_;
  }
  if (notice)
    for (const std::string& line : fresh) notice(line);
}

void VirtualBus::set_notice(Notice notice) {
  std::lock_guard lock(notice_mutex_);
  notice_ = std::move(notice);
}

void VirtualBus::watch_sockets(bool watching) {
  std::lock_guard lock(watch_mutex_);
  watching_ = watching;
  published_ = false;
  watched_.clear();
  watch_changed_.notify_all();
}

void VirtualBus::publish_sockets(std::vector<DeviceInfo> devices) {
  std::lock_guard lock(watch_mutex_);
  if (!watching_) return;
  watched_ = std::move(devices);
  published_ = true;
  watch_changed_.notify_all();
}

std::vector<DeviceInfo> VirtualBus::enumerate(uint16_t vid, uint16_t pid) {
  std::vector<DeviceInfo> all = local_devices();
  std::vector<DeviceInfo> sockets = socket_devices();
  all.insert(all.end(), sockets.begin(), sockets.end());
  std::erase_if(all, [&](const DeviceInfo& d) { return d.vid != vid || d.pid != pid; });
  return all;
}

std::unique_ptr<Transport> VirtualBus::make_transport(const DeviceInfo& device) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, local] : locals_)
      if (local.info.path == device.path) return std::make_unique<LocalTransport>(local.port);
  }
  if (device.path.find("#VIRTUAL&SOCKET&") != std::string::npos)
    return std::make_unique<SocketTransport>(device.locator, socket_dir_);
  return nullptr;
}

}  // namespace usb
