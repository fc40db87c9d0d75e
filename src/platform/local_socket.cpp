#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/system_error.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int CONNECT_RETRY_MS = 5;  // between attempts on a full backlog

// Rounded up: a wait rounded down ends just before the deadline, and its caller would then
// spin on zero-length waits until the deadline passes (an idle receiver's CPU).
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// False when the path does not fit the address.
bool make_address(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void close_handle(intptr_t& handle) {
  if (handle >= 0) ::close(int(handle));
  handle = -1;
}



}  // namespace

// --- LocalSocket ---------------------------------------------------------------------------

LocalSocket LocalSocket::connect(const std::string& path, IoStatus* status, int timeout_ms) {
  IoStatus ignored;
  if (!status) status = &ignored;
  sockaddr_un address;
  if (!make_address(path, address)) {
    *status = io_status_from_errno(ENAMETOOLONG);
    return {};
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *status = io_status_from_errno(errno);
    return {};
  }
  // Never blocking: a server that stopped taking connections (a stopped process) fills its
  // backlog, and a blocking connect would then wait for it for good.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      socklen_t size = sizeof err;
      if (!wait_for(fd, POLLOUT, deadline)) err = EAGAIN;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      if (err == 0) break;
    } else if (err == EAGAIN && remaining_ms(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(CONNECT_RETRY_MS, remaining_ms(deadline))));
      continue;
    }
    *status = err == EAGAIN ? IoStatus::InUse : io_status_from_errno(err);
    ::close(fd);
    return {};
  }
  *status = IoStatus::Ok;
  return LocalSocket(fd);
}

namespace {

// Moves size bytes by non-blocking steps (step(done) sends or receives from offset done),
// waiting for `events` in between, at most timeout_ms in all.
template <typename Step>
bool move_all(int fd, size_t size, short events, int timeout_ms, Step step) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, events, deadline)) return false;
    } else {
      return false;  // end of stream or error
    }
  }
  return true;
}

}  // namespace

bool LocalSocket::send_all(const void* data, size_t size, int timeout_ms) {
  const int fd = int(handle_);
  const auto* bytes = static_cast<const uint8_t*>(data);
  return is_open() && move_all(fd, size, POLLOUT, timeout_ms, [&](size_t done) {
           return ::send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
         });
}

bool LocalSocket::receive_all(void* data, size_t size, int timeout_ms) {
  const int fd = int(handle_);
  auto* bytes = static_cast<uint8_t*>(data);
  return is_open() && move_all(fd, size, POLLIN, timeout_ms, [&](size_t done) {
           return ::recv(fd, bytes + done, size - done, MSG_DONTWAIT);
         });
}

long LocalSocket::receive_some(void* data, size_t size, int timeout_ms) {
  if (!is_open()) return -1;
  const int fd = int(handle_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) return long(n);
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;
    if (errno == EINTR) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return -1;
  }
}

std::optional<LocalSocket::Peer> LocalSocket::peer() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (!is_open() || ::getsockopt(int(handle_), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return std::nullopt;
  return Peer{credentials.uid == ::getuid(), int64_t(credentials.pid)};
}

void LocalSocket::shutdown() {
  if (is_open()) ::shutdown(int(handle_), SHUT_RDWR);
}

void LocalSocket::close() { close_handle(handle_); }

// --- LocalServer ---------------------------------------------------------------------------

namespace {

constexpr int FOLDER_LOCK_WAIT_MS = 2000;

// An exclusive lock on a folder, held while the object lives; taken within
// FOLDER_LOCK_WAIT_MS or not at all.
class FolderLock {
public:
  explicit FolderLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(FOLDER_LOCK_WAIT_MS);
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_;
};

}  // namespace

LocalServer::Start LocalServer::listen(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  sockaddr_un address;
  if (!make_address(path, address)) {
    *error = "the socket path " + path + " is too long";
    return Start::Failed;
  }

  // From the look at the old file to the new one listening, no other server of this folder
  // may do the same, or both would take a stale file for theirs.
  const size_t slash = path.rfind('/');
  const FolderLock lock(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  if (!lock.held()) {
    *error = "cannot lock the folder of " + path + ": " + errno_text(errno);
    return Start::Failed;
  }

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return Start::Failed;
    }
    // A server too busy to take the connection (its backlog full) is still there.
    IoStatus status = IoStatus::Ok;
    if (LocalSocket::connect(path, &status).is_open() || status == IoStatus::InUse) return Start::InUse;
    ::unlink(path.c_str());  // left by a process that was killed
  }

  // Nobody can connect before listen(), so the mode is set in between.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    *error = "cannot listen on " + path + ": " + errno_text(errno);
    if (fd >= 0) ::close(fd);
    if (bound) ::unlink(path.c_str());
    return Start::Failed;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "cannot create the wake-up pipe: " + errno_text(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return Start::Failed;
  }
  handle_ = fd;
  wake_[0] = wake[0];
  wake_[1] = wake[1];
  path_ = path;
  return Start::Ok;
}

std::optional<LocalServer::Ready> LocalServer::wait(const std::vector<const LocalSocket*>& clients, int timeout_ms) {
  std::vector<pollfd> fds = {{int(wake_[0]), POLLIN, 0}, {int(handle_), POLLIN, 0}};
  for (const LocalSocket* client : clients) fds.push_back({int(client->handle_), POLLIN, 0});  // poll skips -1
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int n = ::poll(fds.data(), nfds_t(fds.size()), timeout_ms < 0 ? -1 : remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    Ready ready;
    ready.woken = fds[0].revents != 0;
    ready.connection = (fds[1].revents & POLLIN) != 0;
    for (size_t i = 2; i < fds.size(); ++i) ready.clients.push_back(fds[i].fd >= 0 && fds[i].revents != 0);
    return ready;
  }
}

LocalSocket LocalServer::accept() {
  int fd = ::accept4(int(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? LocalSocket(fd) : LocalSocket();
}

bool LocalServer::wake() {
  const char byte = 0;
  return wake_[1] >= 0 && ::write(int(wake_[1]), &byte, 1) == 1;
}

void LocalServer::close() {
  if (!is_open()) return;
  close_handle(handle_);
  ::unlink(path_.c_str());
  close_handle(wake_[0]);
  close_handle(wake_[1]);
}

// --- folders -------------------------------------------------------------------------------

std::string user_runtime_dir(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/" + name;
  return "/tmp/" + name + "-" + std::to_string(::getuid());
}

bool prepare_private_dir(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create the folder " + dir + ": " + errno_text(errno);
    return false;
  }
  if (check_private_dir(dir) != FolderCheck::Private) {
    *error = "the folder " + dir + " is not a private folder of this user (it must be theirs, mode 0700)";
    return false;
  }
  return true;
}

bool is_server_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

FolderCheck check_private_dir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? FolderCheck::Missing : FolderCheck::NotPrivate;
  const bool is_private = S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  return is_private ? FolderCheck::Private : FolderCheck::NotPrivate;
}

}  // namespace platform
