#include "usb/socket_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace usb {
namespace {

constexpr uint8_t HELLO_MAGIC[4] = {'V', 'U', 'V', 'H'};
constexpr uint8_t ANSWER_MAGIC[4] = {'V', 'U', 'V', 'A'};
constexpr int PROBE_TIMEOUT_MS = 300;
constexpr size_t DEVICE_NAME_MAX = 40;

bool has_magic(const Report& frame, const uint8_t (&magic)[4]) {
  return std::memcmp(frame.data(), magic, 4) == 0 && frame[4] == SOCKET_PROTOCOL_VERSION;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

Report make_hello(HelloIntent intent) {
  Report frame{};
  std::memcpy(frame.data(), HELLO_MAGIC, 4);
  frame[4] = SOCKET_PROTOCOL_VERSION;
  frame[5] = intent;
  return frame;
}

std::optional<HelloIntent> parse_hello(const Report& frame) {
  if (!has_magic(frame, HELLO_MAGIC)) return std::nullopt;
  if (frame[5] != INTENT_HOLD && frame[5] != INTENT_PROBE) return std::nullopt;
  return HelloIntent(frame[5]);
}

Report make_answer(const HelloAnswer& answer) {
  Report frame{};
  std::memcpy(frame.data(), ANSWER_MAGIC, 4);
  frame[4] = SOCKET_PROTOCOL_VERSION;
  frame[5] = answer.result;
  frame[6] = answer.held ? 1 : 0;
  put_le16(&frame[8], answer.vid);
  put_le16(&frame[10], answer.pid);
  return frame;
}

std::optional<HelloAnswer> parse_answer(const Report& frame) {
  if (!has_magic(frame, ANSWER_MAGIC)) return std::nullopt;
  return HelloAnswer{frame[5], frame[6] != 0, le16(&frame[8]), le16(&frame[10])};
}

std::string emulator_socket_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/vuv-emu";
  return "/tmp/vuv-emu-" + std::to_string(::getuid());
}

std::optional<std::string> device_name_of_socket(const std::string& file_name) {
  const std::string suffix = SOCKET_SUFFIX;
  if (file_name.size() <= suffix.size() || file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix))
    return std::nullopt;
  std::string name = file_name.substr(0, file_name.size() - suffix.size());
  if (name.size() > DEVICE_NAME_MAX || name[0] == '.') return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return name;
}

int connect_local(const std::string& socket_path, int& err) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  err = 0;
  return fd;
}

namespace {

// Moves a whole frame in (reading) or out (writing), waiting at most timeout_ms in all.
bool move_frame(int fd, uint8_t* data, bool writing, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < REPORT_SIZE) {
    ssize_t n = writing ? ::send(fd, data + done, REPORT_SIZE - done, MSG_NOSIGNAL | MSG_DONTWAIT)
                        : ::recv(fd, data + done, REPORT_SIZE - done, MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, writing ? POLLOUT : POLLIN, deadline)) return false;
    } else {
      return false;  // end of stream or error
    }
  }
  return true;
}

}  // namespace

bool write_frame(int fd, const Report& frame, int timeout_ms) {
  Report copy = frame;
  return move_frame(fd, copy.data(), true, timeout_ms);
}

bool read_frame(int fd, Report& frame, int timeout_ms) { return move_frame(fd, frame.data(), false, timeout_ms); }

std::optional<HelloAnswer> probe_emulator_socket(const std::string& socket_path) {
  int err = 0;
  int fd = connect_local(socket_path, err);
  if (fd < 0) return std::nullopt;
  std::optional<HelloAnswer> answer;
  Report frame;
  if (write_frame(fd, make_hello(INTENT_PROBE), PROBE_TIMEOUT_MS) && read_frame(fd, frame, PROBE_TIMEOUT_MS))
    answer = parse_answer(frame);
  ::close(fd);
  return answer;
}

}  // namespace usb
