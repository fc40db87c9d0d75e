#include "usb/virtual_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "platform/trace.h"
#include "usb/socket_link.h"

namespace usb {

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

// Over a vuv-emu socket. close() shuts the socket down, which wakes a pending read; the
// socket itself is released with the object, once no call can still be using it.
class SocketTransport : public Transport {
public:
  static constexpr int OPEN_TIMEOUT_MS = 1000;
  static constexpr int WRITE_TIMEOUT_MS = 1000;

  explicit SocketTransport(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  int open() override {
    platform::IoStatus status = platform::IoStatus::Ok;
    platform::LocalSocket socket = platform::LocalSocket::connect(socket_path_, &status);
    if (!socket.is_open()) return system_error_of(status);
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
  bool write_report(const Report& report) override {
    return socket_.is_open() && !closed_ && write_frame(socket_, report, WRITE_TIMEOUT_MS);
  }
  ReadResult read_report(Report& report, int timeout_ms) override {
    if (!socket_.is_open() || closed_) return ReadResult::Gone;
    // A frame cut by the time-out stays in partial_ and is finished by the next call.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int left_ms = int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      long n = socket_.receive_some(partial_.data() + have_, partial_.size() - have_, left_ms);
      if (n < 0) return ReadResult::Gone;
      if (n == 0) return ReadResult::Timeout;
      have_ += size_t(n);
      if (have_ == partial_.size()) {
        report = partial_;
        have_ = 0;
        return ReadResult::Report;
      }
    }
  }

private:
  std::string socket_path_;
  platform::LocalSocket socket_;
  std::atomic<bool> closed_{false};
  Report partial_{};  // the reader's alone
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
  std::vector<DeviceInfo> devices;
  if (socket_dir_.empty()) return devices;
  std::error_code error;
  for (std::filesystem::directory_iterator it(socket_dir_, error), end; !error && it != end; it.increment(error)) {
    const std::string file_name = it->path().filename().string();
    std::optional<std::string> name = device_name_of_socket(file_name);
    if (!name) continue;
    const std::string socket_path = socket_dir_ + "/" + file_name;
    std::optional<HelloAnswer> answer = probe_emulator_socket(socket_path);
    if (!answer || answer->result) continue;  // a stale file or not a device
    devices.push_back({socket_device_path(*name, answer->vid, answer->pid), socket_path, answer->vid, answer->pid,
                       answer->held});
  }
  std::sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.path < b.path; });
  return devices;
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
  if (device.path.find("#VIRTUAL&SOCKET&") != std::string::npos) return std::make_unique<SocketTransport>(device.locator);
  return nullptr;
}

}  // namespace usb
