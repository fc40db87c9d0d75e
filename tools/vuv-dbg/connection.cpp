// The client's one TCP connection, over POSIX sockets.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "client.h"
#include "debug/protocol.h"

namespace dbgcli {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

}  // namespace

class Connection {
public:
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const std::string& host, uint16_t port, double timeout_s, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
      error = "cannot resolve " + host + ": " + gai_strerror(rc);
      return false;
    }
    error = "cannot connect to " + host + ":" + std::to_string(port);
    const auto deadline = deadline_after(timeout_s);
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && wait_connected(fd, deadline))) {
        fd_ = fd;
      } else {
        error += std::string(": ") + std::strerror(errno);
        ::close(fd);
      }
    }
    freeaddrinfo(found);
    return fd_ >= 0;
  }

  // Sends everything or reports the connection closed.
  bool send_all(const uint8_t* bytes, size_t count, Clock::time_point deadline) {
    while (count > 0) {
      ssize_t n = ::send(fd_, bytes, count, MSG_NOSIGNAL);
      if (n > 0) {
        bytes += n;
        count -= size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    }
    return true;
  }

  enum class Got { All, TimedOut, Closed };
  Got receive_exact(Bytes& into, size_t count, Clock::time_point deadline) {
    into.clear();
    uint8_t buffer[4096];
    while (into.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Got::TimedOut;
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - into.size()), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return Got::Closed;
      into.insert(into.end(), buffer, buffer + n);
    }
    return Got::All;
  }

private:
  static bool wait_connected(int fd, Clock::time_point deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return false;
    errno = so_error;
    return so_error == 0;
  }

  int fd_ = -1;
};

Session::Session() = default;
Session::~Session() = default;

bool Session::open(const std::string& host, uint16_t port, double timeout_s, std::string& error) {
  connection_ = std::make_unique<Connection>();
  if (connection_->open(host, port, timeout_s, error)) return true;
  connection_.reset();
  return false;
}

void Session::close() { connection_.reset(); }

bool Session::ask(const Request& request, double timeout_s, Bytes& answer, std::string& error) {
  answer.clear();
  failed_ = false;
  timed_out_ = false;
  if (!connection_) {
    error = request.label + ": not connected";
    return false;
  }
  const auto deadline = deadline_after(timeout_s);
  if (!connection_->send_all(request.bytes.data(), request.bytes.size(), deadline)) {
    error = request.label + ": connection closed while sending";
    return false;
  }
  switch (connection_->receive_exact(answer, request.acks * debug::ACK_SIZE + request.block, deadline)) {
    case Connection::Got::All:
      break;
    case Connection::Got::TimedOut: {
      std::ostringstream text;
      text << request.label << ": no answer within " << timeout_s << " s (" << answer.size() << " bytes received)";
      error = text.str();
      timed_out_ = true;
      return false;
    }
    case Connection::Got::Closed:
      error = request.label + ": connection closed (" + std::to_string(answer.size()) + " bytes received)";
      return false;
  }
  // An acknowledgement is a 32-bit little-endian status, 0 for done.
  for (size_t at = 0; at < request.acks * debug::ACK_SIZE; at += debug::ACK_SIZE) {
    const uint32_t value = uint32_t(answer[at] | answer[at + 1] << 8 | answer[at + 2] << 16 | uint32_t(answer[at + 3]) << 24);
    if (value == 0) continue;
    if (const char* reason = status_reason(request, value)) {
      failed_ = true;
      error = request.label + ": failed: " + reason + " (answer value " + std::to_string(value) + "); see VUV's log";
    } else {
      error = request.label + ": answer does not begin with the acknowledgement (value " + std::to_string(value) + ")";
    }
    return false;
  }
  return true;
}

int run_requests(const Options& options, std::ostream& out, std::ostream& err) {
  Session session;
  Printer printer(options, out, err);
  std::string error;
  if (!session.open(options.host, options.port, options.timeout_s, error)) return printer.end(EXIT_NO_ANSWER, error);
  for (const Request& request : options.requests) {
    Bytes answer;
    printer.sending(request);
    if (!session.ask(request, options.timeout_s, answer, error)) {
      // Later commands would work on what this one left behind: stop here.
      const int status = session.failed() ? EXIT_FAILED : session.timed_out() ? EXIT_TIMEOUT : EXIT_NO_ANSWER;
      return printer.end(status, error);
    }
    printer.answer(request, answer);
  }
  return printer.end(EXIT_OK, "");
}

}  // namespace dbgcli
