// The client's one TCP connection, over POSIX sockets or Winsock.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "client.h"
#include "debug/protocol.h"
#include "platform/system_error.h"
#include "programming/reasons.h"

namespace dbgcli {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left for a poll. A passed deadline gives 0, which makes poll check once and return,
// where a negative number would make it wait forever. The cap of 1 << 30 keeps a very long
// time-out within int.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// The few calls where Winsock and POSIX differ.
#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle NO_SOCKET = INVALID_SOCKET;
using pollfd = WSAPOLLFD;
constexpr int TIMED_OUT = WSAETIMEDOUT;
constexpr int INTERRUPTED = WSAEINTR;
int last_error() { return WSAGetLastError(); }
bool would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
bool connect_pending(int error) { return error == WSAEWOULDBLOCK; }
std::string error_text(int error) { return platform::system_error_text(error); }
std::string resolve_error_text(int error) { return error_text(error); }
void close_socket(SocketHandle s) { ::closesocket(s); }
SocketHandle open_socket(const addrinfo* a) {
  SocketHandle s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  u_long non_blocking = 1;
  if (s != NO_SOCKET && ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    ::closesocket(s);
    return NO_SOCKET;
  }
  return s;
}
int poll_sockets(pollfd* p, int count, int timeout_ms) { return ::WSAPoll(p, ULONG(count), timeout_ms); }
constexpr int SEND_FLAGS = 0;
// Winsock is started once per process and left to the process's end.
bool start_sockets() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
// WSAPoll does not report a refused connect on every Windows: select does.
bool wait_writable(SocketHandle s, int timeout_ms) {
  fd_set write_set, error_set;
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  FD_SET(s, &write_set);
  FD_SET(s, &error_set);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, nullptr, &write_set, &error_set, &limit) > 0;
}
#else
using SocketHandle = int;
constexpr SocketHandle NO_SOCKET = -1;
constexpr int TIMED_OUT = ETIMEDOUT;
constexpr int INTERRUPTED = EINTR;
int last_error() { return errno; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
bool connect_pending(int error) { return error == EINPROGRESS; }
std::string error_text(int error) { return platform::system_error_text(error); }
std::string resolve_error_text(int error) { return gai_strerror(error); }
void close_socket(SocketHandle s) { ::close(s); }
SocketHandle open_socket(const addrinfo* a) {
  return ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
}
int poll_sockets(pollfd* p, int count, int timeout_ms) { return ::poll(p, nfds_t(count), timeout_ms); }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
bool start_sockets() { return true; }
bool wait_writable(SocketHandle s, int timeout_ms) {
  pollfd p{s, POLLOUT, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}
#endif

}  // namespace

class Connection {
public:
  ~Connection() {
    if (fd_ != NO_SOCKET) close_socket(fd_);
  }

  // Tries the resolved addresses in order and keeps the first that connects. Session::open calls
  // this on a new Connection, and the loop relies on that: it does not run while fd_ already holds
  // a socket.
  bool open(const std::string& host, uint16_t port, double timeout_s, std::string& error) {
    if (!start_sockets()) {
      error = "cannot start the sockets";
      return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
      error = "cannot resolve " + host + ": " + resolve_error_text(rc);
      return false;
    }
    // Written before the outcome is known, and each address that fails to connect appends its
    // reason. The text is therefore there after a success too, and only the return value tells
    // whether it counts.
    error = "cannot connect to " + host + ":" + std::to_string(port);
    // One deadline covers all the addresses together, and it starts after the name has been
    // resolved.
    const auto deadline = deadline_after(timeout_s);
    for (addrinfo* a = found; a && fd_ == NO_SOCKET; a = a->ai_next) {
      SocketHandle fd = open_socket(a);
      if (fd == NO_SOCKET) continue;
      int failure = 0;
      // The order matters: failure takes connect's error first, and only a pending connect goes on
      // to wait_connected, which replaces it with the final result. An immediate refusal keeps
      // connect's own error for the message.
      if (::connect(fd, a->ai_addr, int(a->ai_addrlen)) == 0 ||
          (connect_pending(failure = last_error()) && wait_connected(fd, deadline, failure))) {
        fd_ = fd;
      } else {
        error += ": " + error_text(failure);
        close_socket(fd);
      }
    }
    freeaddrinfo(found);
    return fd_ != NO_SOCKET;
  }

  // Sends everything or reports the connection closed.
  bool send_all(const uint8_t* bytes, size_t count, Clock::time_point deadline) {
    while (count > 0) {
      // send may take only part of the bytes, so the loop moves on by n and sends the rest. When
      // the socket's buffer is full, the poll below waits for room until the deadline.
      const auto n = ::send(fd_, reinterpret_cast<const char*>(bytes), int(count), SEND_FLAGS);
      if (n > 0) {
        bytes += n;
        count -= size_t(n);
        continue;
      }
      if (n < 0 && !would_block(last_error())) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll_sockets(&p, 1, remaining_ms(deadline)) <= 0) return false;
    }
    return true;
  }

  enum class Got { All, TimedOut, Closed };
  // Reads until `into` holds exactly count bytes. On TimedOut or Closed the bytes received so far
  // stay there, and Session::ask reports their number. A count of 0 returns All without touching
  // the socket.
  Got receive_exact(Bytes& into, size_t count, Clock::time_point deadline) {
    into.clear();
    uint8_t buffer[4096];
    while (into.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      int ready = poll_sockets(&p, 1, remaining_ms(deadline));
      if (ready < 0 && last_error() == INTERRUPTED) continue;
      if (ready <= 0) return Got::TimedOut;
      // Never asks for more than is still missing, so bytes after this answer stay in the socket.
      // For a count of 5000 the first read takes at most 4096 bytes; if it gets them all, the next
      // asks for 904.
      const auto n = ::recv(fd_, reinterpret_cast<char*>(buffer), int(std::min(sizeof buffer, count - into.size())), 0);
      if (n < 0 && would_block(last_error())) continue;
      // A result of 0 means the peer closed its side in order; other errors end the same way.
      if (n <= 0) return Got::Closed;
      into.insert(into.end(), buffer, buffer + n);
    }
    return Got::All;
  }

private:
  // On failure *failure holds the reason.
  static bool wait_connected(SocketHandle fd, Clock::time_point deadline, int& failure) {
    if (!wait_writable(fd, remaining_ms(deadline))) {
      failure = TIMED_OUT;
      return false;
    }
    // A writable socket may still have failed to connect. SO_ERROR holds the result of the pending
    // connect, 0 for success.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0) {
      failure = last_error();
      return false;
    }
    failure = so_error;
    return so_error == 0;
  }

  SocketHandle fd_ = NO_SOCKET;
};

Session::Session() = default;
// Defined here, where Connection is complete, because destroying the unique_ptr needs the full
// type and client.h only declares it.
Session::~Session() = default;

bool Session::open(const std::string& host, uint16_t port, double timeout_s, std::string& error) {
  connection_ = std::make_unique<Connection>();
  extensions_.reset();
  reason_code_ = programming::REASON_NO_CONNECTION;
  if (connection_->open(host, port, timeout_s, error)) return true;
  connection_.reset();
  return false;
}

void Session::close() { connection_.reset(); }

// Results of the previous ask are cleared first, so failed() and timed_out() describe this one
// even when it ends early. Sending and receiving share one deadline.
bool Session::ask(const Request& request, double timeout_s, Bytes& answer, std::string& error) {
  answer.clear();
  failed_ = false;
  timed_out_ = false;
  reason_code_ = programming::REASON_NO_CONNECTION;
  if (!connection_) {
    error = request.label + ": not connected";
    return false;
  }
  const auto deadline = deadline_after(timeout_s);
  if (!connection_->send_all(request.bytes.data(), request.bytes.size(), deadline)) {
    error = request.label + ": connection closed while sending";
    return false;
  }
  // The length is known before reading: two 4-byte acknowledgements and an 8-byte block make 16
  // bytes. A shorter answer ends as a time-out or a closed connection.
  switch (connection_->receive_exact(answer, request.acks * debug::ACK_SIZE + request.block, deadline)) {
    case Connection::Got::All:
      break;
    case Connection::Got::TimedOut: {
      std::ostringstream text;
      text << request.label << ": no answer within " << timeout_s << " s (" << answer.size() << " bytes received)";
      error = text.str();
      timed_out_ = true;
      reason_code_ = programming::REASON_TIMEOUT;
      return false;
    }
    case Connection::Got::Closed:
      error = request.label + ": connection closed (" + std::to_string(answer.size()) + " bytes received)";
      return false;
  }
  // An acknowledgement is a 32-bit little-endian status, 0 for done.
  for (size_t at = 0; at < request.acks * debug::ACK_SIZE; at += debug::ACK_SIZE) {
    // The bytes 02 01 00 00 give 258. The top byte is widened to unsigned before its shift,
    // because 0x80 or more would otherwise move into the sign bit of an int.
    const uint32_t value = uint32_t(answer[at] | answer[at + 1] << 8 | answer[at + 2] << 16 | uint32_t(answer[at + 3]) << 24);
    if (value == 0) continue;
    // The first status that is not 0 decides the outcome. One that status_reason knows is a
    // reported failure; for any other value the bytes are taken as not being an acknowledgement,
    // and failed() stays false.
    if (const char* reason = status_reason(request, value)) {
      failed_ = true;
      reason_code_ = status_reason_code(request, value);
      error = request.label + ": failed: " + reason + " (answer value " + std::to_string(value) + "); see VUV's log";
    } else {
      reason_code_ = programming::REASON_BAD_ANSWER;
      error = request.label + ": answer does not begin with the acknowledgement (value " + std::to_string(value) + ")";
    }
    return false;
  }
  return true;
}

bool Session::extension_query(uint8_t code, double timeout_s, Bytes& block, std::string& error, bool* silent) {
  timed_out_ = false;
  if (silent) *silent = false;
  reason_code_ = programming::REASON_NO_CONNECTION;
  const std::string name = code == debug::CMD_EXT_CAPABILITIES ? "capability query" : "answer-status query";
  if (!connection_) {
    error = name + ": not connected";
    return false;
  }
  const auto deadline = deadline_after(timeout_s);
  const auto header = debug::encode_header({code});
  if (!connection_->send_all(header.data(), header.size(), deadline)) {
    error = name + ": connection closed while sending";
    return false;
  }
  Bytes head;
  Connection::Got got = connection_->receive_exact(head, debug::ACK_SIZE + debug::EXT_LENGTH_SIZE, deadline);
  const size_t length = got == Connection::Got::All ? size_t(head[4] | head[5] << 8) : 0;
  if (got == Connection::Got::All) {
    if (head[0] != 0 || head[1] != 0 || head[2] != 0 || head[3] != 0 || length > debug::EXT_BLOCK_LIMIT) {
      reason_code_ = programming::REASON_BAD_ANSWER;
      error = name + ": the answer is not one of the extension";
      return false;
    }
    got = connection_->receive_exact(block, length, deadline);
  }
  if (got == Connection::Got::All) return true;
  if (got == Connection::Got::TimedOut) {
    std::ostringstream text;
    text << name << ": no answer within " << timeout_s << " s";
    error = text.str();
    timed_out_ = true;
    if (silent) *silent = head.empty();
    reason_code_ = programming::REASON_TIMEOUT;
  } else {
    error = name + ": connection closed";
  }
  return false;
}

bool Session::probe_extensions(double bound_s, std::string& error) {
  Bytes block;
  bool silent = false;
  if (!extension_query(debug::CMD_EXT_CAPABILITIES, bound_s, block, error, &silent)) {
    // Nothing at all within the bound: a VUV older than the extension, which ignores the query.
    // A piece of an answer is no such VUV, and what follows could not be told from the next answer.
    extensions_ = debug::Capabilities{};
    if (!silent) return false;
    timed_out_ = false;
    error.clear();
    return true;
  }
  extensions_ = debug::decode_capabilities(block);
  if (extensions_) return true;
  extensions_ = debug::Capabilities{};
  reason_code_ = programming::REASON_BAD_ANSWER;
  error = "capability query: the block is shorter than it says";
  return false;
}

bool Session::has_extension(uint8_t code) const { return extensions_ && extensions_->supports(code); }

std::optional<debug::AnswerStatus> Session::answer_status(double timeout_s, std::string& error) {
  error.clear();
  if (!extensions_ && !probe_extensions(std::min(timeout_s, EXTENSION_PROBE_S), error)) return std::nullopt;
  if (!has_extension(debug::CMD_EXT_ANSWER_STATUS)) return std::nullopt;
  Bytes block;
  if (!extension_query(debug::CMD_EXT_ANSWER_STATUS, timeout_s, block, error)) return std::nullopt;
  if (auto status = debug::decode_answer_status(block)) return status;
  reason_code_ = programming::REASON_BAD_ANSWER;
  error = "answer-status query: the block is shorter than the status";
  return std::nullopt;
}

namespace {

// Why VUV's answer, acknowledged as done, must not be taken as done; empty when it may.
std::string status_failure(const Request& request, const debug::AnswerStatus& status, std::string& reason_code) {
  switch (status.kind) {
    case debug::AnswerKind::TimedOut: {
      reason_code = programming::REASON_TIMEOUT;
      std::string text = request.label + ": timed out: the emulator did not answer VUV in time";
      // A halt's time-out also answers the run it stops.
      if (status.code != request.bytes[0]) text += " (its halt timed out)";
      return text + ", and VUV answered from what it last knew; the values are not the target's (see VUV's log)";
    }
    case debug::AnswerKind::NotBurned:
      reason_code = programming::REASON_NOT_BURNED;
      return request.label + ": failed: VUV acknowledged the write without burning it; see VUV's log";
    default:
      return "";
  }
}

}  // namespace

int run_requests(const Options& options, std::ostream& out, std::ostream& err) {
  Session session;
  Printer printer(options, out, err);
  std::string error;
  if (!session.open(options.host, options.port, options.timeout_s, error))
    return printer.end(EXIT_NO_ANSWER, error, session.reason_code());
  if (!session.probe_extensions(std::min(options.timeout_s, EXTENSION_PROBE_S), error))
    return printer.end(session.timed_out() ? EXIT_TIMEOUT : EXIT_NO_ANSWER, error, session.reason_code());
  for (const Request& request : options.requests) {
    Bytes answer;
    printer.sending(request);
    if (!session.ask(request, options.timeout_s, answer, error)) {
      // Later commands would work on what this one left behind: stop here.
      const int status = session.failed() ? EXIT_FAILED : session.timed_out() ? EXIT_TIMEOUT : EXIT_NO_ANSWER;
      return printer.end(status, error, session.reason_code());
    }
    // Only VUV can tell an answer from the emulator from one it gave after a time-out, or a
    // burn from a program it kept: the acknowledgement is the same.
    const std::optional<debug::AnswerStatus> status = session.answer_status(options.timeout_s, error);
    if (!status && !error.empty())
      return printer.end(session.timed_out() ? EXIT_TIMEOUT : EXIT_NO_ANSWER, error, session.reason_code());
    std::string reason_code;
    if (status) error = status_failure(request, *status, reason_code);
    if (!error.empty())
      return printer.end(status->kind == debug::AnswerKind::TimedOut ? EXIT_TIMEOUT : EXIT_FAILED, error, reason_code);
    printer.answer(request, answer, status);
  }
  return printer.end(EXIT_OK, "");
}

}  // namespace dbgcli
