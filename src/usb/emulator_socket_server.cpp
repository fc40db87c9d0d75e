#include "usb/emulator_socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trace.h"
#include "usb/socket_link.h"

namespace usb {
namespace {

constexpr int HELLO_TIMEOUT_MS = 500;
constexpr int INPUT_WRITE_TIMEOUT_MS = 1000;

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

bool prepare_socket_dir(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create the folder " + dir + ": " + errno_text(errno);
    return false;
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022)) {
    *error = "the folder " + dir + " is not a private folder of this user";
    return false;
  }
  return true;
}

EmulatorSocketServer::EmulatorSocketServer(std::shared_ptr<VirtualDevice> device, uint16_t vid, uint16_t pid)
    : device_(std::move(device)), vid_(vid), pid_(pid) {}

EmulatorSocketServer::~EmulatorSocketServer() { stop(); }

bool EmulatorSocketServer::start(const std::string& dir, const std::string& name, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (listen_fd_ >= 0) {
    *error = "the server is already listening on " + socket_path_;
    return false;
  }
  if (!device_name_of_socket(name + SOCKET_SUFFIX)) {
    *error = "a device name may hold only letters, digits, '.', '_' and '-' (at most 40)";
    return false;
  }
  if (!prepare_socket_dir(dir, error)) return false;
  const std::string path = dir + "/" + name + SOCKET_SUFFIX;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    int err = 0;
    int fd = connect_local(path, err);
    if (fd >= 0) {
      ::close(fd);
      *error = "another emulator already serves " + path;
      return false;
    }
    ::unlink(path.c_str());  // left by a process that was killed
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    *error = "cannot listen on " + path + ": " + errno_text(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot create the wake-up pipe: " + errno_text(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  listen_fd_ = fd;
  socket_path_ = path;
  thread_ = std::thread([this] { run(); });
  return true;
}

void EmulatorSocketServer::stop() {
  if (listen_fd_ < 0) return;
  const char byte = 0;
  if (::write(wake_fds_[1], &byte, 1) < 0) VUV_TRACE("cannot wake the emulator socket server\n");
  thread_.join();
  drop_holder();
  ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
  listen_fd_ = -1;
  wake_fds_[0] = wake_fds_[1] = -1;
}

void EmulatorSocketServer::run() {
  for (;;) {
    pollfd fds[3] = {{wake_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {holder_fd_, POLLIN, 0}};
    const nfds_t count = holder_fd_ >= 0 ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      VUV_TRACE("emulator socket server: poll failed\n");
      return;
    }
    if (fds[0].revents) return;
    if (count == 3 && fds[2].revents) read_holder();
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) admit(fd);
    }
  }
}

void EmulatorSocketServer::admit(int fd) {
  Report hello;
  std::optional<HelloIntent> intent;
  if (read_frame(fd, hello, HELLO_TIMEOUT_MS)) intent = parse_hello(hello);
  if (!intent) {
    ::close(fd);
    return;
  }
  HelloAnswer answer{0, holder_fd_ >= 0, vid_, pid_};
  if (*intent == INTENT_HOLD && answer.held) answer.result = ERROR_SHARING_VIOLATION;
  const bool granted = *intent == INTENT_HOLD && !answer.held;
  if (!write_frame(fd, make_answer(answer), HELLO_TIMEOUT_MS) || !granted) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(holder_mutex_);
    holder_fd_ = fd;
    have_ = 0;
  }
  device_->on_open(*this);
}

void EmulatorSocketServer::read_holder() {
  for (;;) {
    ssize_t n = ::recv(holder_fd_, partial_.data() + have_, partial_.size() - have_, MSG_DONTWAIT);
    if (n > 0) {
      have_ += size_t(n);
      if (have_ == partial_.size()) {
        have_ = 0;
        device_->on_output_report(partial_);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    drop_holder();  // the host closed the device or went away
    return;
  }
}

void EmulatorSocketServer::drop_holder() {
  {
    std::lock_guard lock(holder_mutex_);
    if (holder_fd_ < 0) return;
    ::close(holder_fd_);
    holder_fd_ = -1;
  }
  device_->on_close();
}

void EmulatorSocketServer::send_input(const Report& report) {
  std::lock_guard lock(holder_mutex_);
  if (holder_fd_ >= 0 && !write_frame(holder_fd_, report, INPUT_WRITE_TIMEOUT_MS))
    VUV_TRACE("emulator socket server: input report not delivered\n");
}

}  // namespace usb
