// vuv-dap: a Debug Adapter Protocol server for editors, speaking DAP on stdin/stdout or on one
// loopback TCP connection (--port), and VUV's debugger protocol towards the target.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adapter.h"
#include "cli.h"
#include "i18n/i18n.h"
#include "platform/peer_owner.h"
#include "platform/system_error.h"

namespace {

constexpr size_t MAX_MESSAGE = 16u << 20;  // no editor sends a request near this

const char* const usage =
    "usage: vuv-dap [--stdio | --port N]\n"
    "A Debug Adapter Protocol server: an editor's debugger drives VUV's emulator through it.\n"
    "It speaks DAP on stdin and stdout (--stdio, the default); with --port N it waits for one\n"
    "editor to connect on 127.0.0.1:N instead, serves its session and exits. Only this user's\n"
    "programs may connect, and only with a DAP message: others are refused and it waits on.\n"
    "The target, the program and its .cod file come with the editor's launch or attach request\n"
    "(docs/editors.md).\n";

// Where the protocol's bytes come from and go to: the standard streams or one socket.
class Channel {
public:
  virtual ~Channel() = default;
  // Up to size bytes; 0 at the end of the stream.
  virtual size_t read(char* data, size_t size) = 0;
  virtual bool write(const std::string& bytes) = 0;
};

class StdioChannel : public Channel {
public:
  StdioChannel() {
#ifdef _WIN32
    // Content-Length counts bytes: no CR LF translation.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
  }
  size_t read(char* data, size_t size) override {
#ifdef _WIN32
    const int got = ::_read(0, data, unsigned(size));
#else
    const ssize_t got = ::read(0, data, size);
#endif
    return got > 0 ? size_t(got) : 0;
  }
  bool write(const std::string& bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
  }
};

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle NO_SOCKET = INVALID_SOCKET;
void close_socket(SocketHandle s) { ::closesocket(s); }
#else
using SocketHandle = int;
constexpr SocketHandle NO_SOCKET = -1;
void close_socket(SocketHandle s) { ::close(s); }
#endif

class SocketChannel : public Channel {
public:
  // first: what the listener read to tell the connection a DAP one, read again here first.
  SocketChannel(SocketHandle s, std::string first) : socket_(s), first_(std::move(first)) {}
  ~SocketChannel() override { close_socket(socket_); }
  size_t read(char* data, size_t size) override {
    if (!first_.empty()) {
      const size_t n = std::min(size, first_.size());
      std::memcpy(data, first_.data(), n);
      first_.erase(0, n);
      return n;
    }
    const auto got = ::recv(socket_, data, int(size), 0);
    return got > 0 ? size_t(got) : 0;
  }
  bool write(const std::string& bytes) override {
    for (size_t at = 0; at < bytes.size();) {
      const auto sent = ::send(socket_, bytes.data() + at, int(bytes.size() - at), 0);
      if (sent <= 0) return false;
      at += size_t(sent);
    }
    return true;
  }

private:
  SocketHandle socket_;
  std::string first_;
};

// An editor's first bytes are a DAP header. A web page can make the browser send a request to
// any port of this computer without asking anyone; its first line is the request's, never this.
constexpr std::string_view DAP_HEADER = "Content-Length:";
constexpr int FIRST_BYTES_WAIT_S = 10;

// Reads the connection's first bytes into *first until they tell: true when they begin a DAP
// header; false for anything else, for an end or for silence past FIRST_BYTES_WAIT_S.
bool begins_with_dap_header(SocketHandle s, std::string* first) {
  while (first->size() < DAP_HEADER.size()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval wait{FIRST_BYTES_WAIT_S, 0};
    if (::select(int(s) + 1, &readable, nullptr, nullptr, &wait) <= 0) return false;
    char chunk[64];
    const auto got = ::recv(s, chunk, int(sizeof chunk), 0);
    if (got <= 0) return false;
    first->append(chunk, size_t(got));
    if (!DAP_HEADER.starts_with(std::string_view(*first).substr(0, DAP_HEADER.size()))) return false;
  }
  return true;
}

// Why a connection is not taken, for stderr; nullptr when it is.
const char* refusal(SocketHandle editor, std::string* first) {
  const platform::Peer peer = platform::peer_of_socket(intptr_t(editor));
  if (peer.owner == platform::PeerOwner::OtherUser) return "it belongs to another user";
  if (peer.owner != platform::PeerOwner::Us) return "it cannot be shown to belong to this user";
  if (!begins_with_dap_header(editor, first)) return "its first bytes are not a DAP message (an HTTP request, perhaps)";
  return nullptr;
}

// Waits on 127.0.0.1:port for one editor; nullptr with the reason on stderr.
std::unique_ptr<Channel> accept_one(uint16_t port) {
#ifdef _WIN32
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
#endif
#ifdef _WIN32
  SocketHandle listener = ::socket(AF_INET, SOCK_STREAM, 0);
#else
  // The vuv a launch starts must not hold the editor's connection open after vuv-dap has ended.
  SocketHandle listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (listener == NO_SOCKET) return nullptr;
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
#ifdef _WIN32
    const int error = ::WSAGetLastError();
#else
    const int error = errno;
#endif
    std::cerr << "vuv-dap: cannot listen on 127.0.0.1:" << port << ": " << platform::system_error_text(error) << "\n";
    close_socket(listener);
    return nullptr;
  }
  std::cerr << "vuv-dap: waiting for an editor on 127.0.0.1:" << port << "\n";
  SocketHandle editor = NO_SOCKET;
  std::string first;
  // Whoever is refused is closed at once, and the editor may still come.
  for (;;) {
#ifdef _WIN32
    editor = ::accept(listener, nullptr, nullptr);
#else
    editor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (editor == NO_SOCKET) break;
    first.clear();
    const char* why = refusal(editor, &first);
    if (!why) break;
    platform::Endpoint local, peer;
    platform::socket_endpoints(intptr_t(editor), &local, &peer);
    std::cerr << "vuv-dap: refused the connection from " << peer.address << " port " << peer.port << ": " << why << "\n";
    close_socket(editor);
  }
  close_socket(listener);
  if (editor == NO_SOCKET) return nullptr;
  // A response and the event after it are two small writes: without this the second waits
  // for the editor's delayed acknowledgement of the first (tens of milliseconds a step).
  ::setsockopt(editor, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
  return std::make_unique<SocketChannel>(editor, std::move(first));
}

// Frames outgoing messages: "Content-Length: N\r\n\r\n" and N bytes of JSON.
class FramedOutput : public dap::Output {
public:
  explicit FramedOutput(Channel& channel) : channel_(channel) {}
  void send(const nlohmann::json& message) override { send(std::vector<nlohmann::json>{message}); }
  void send(const std::vector<nlohmann::json>& messages) override {
    std::string frames;
    for (const nlohmann::json& m : messages) {
      const std::string body = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      frames += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::lock_guard lock(mutex_);
    channel_.write(frames);
  }

private:
  Channel& channel_;
  std::mutex mutex_;
};

// Reads framed messages one at a time; false at the end of the stream. A bad frame costs only
// itself: the next header is found again wherever it starts.
class Reader {
public:
  explicit Reader(Channel& channel) : channel_(channel) {}
  // One message's body, or an empty string with `error` set for a frame that is not DAP's.
  bool next(std::string& body, std::string& error) {
    error.clear();
    body.clear();
    unsigned long long length = 0;
    bool have_length = false;
    for (;;) {
      std::string line;
      if (!read_line(line)) return false;
      if (line.empty()) break;
      if (line.size() > DAP_HEADER.size() && line.starts_with(DAP_HEADER)) {
        const std::string value = line.substr(DAP_HEADER.size());
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        have_length = false;
        error.clear();
        if (end == value.c_str() || *end != 0 || value.find('-') != std::string::npos || errno == ERANGE)
          error = "bad Content-Length '" + value + "'";
        else
          length = n, have_length = true;
      }
    }
    if (!have_length) {
      if (error.empty()) error = "a message without Content-Length";
      return true;
    }
    // A frame past the limit is read and thrown away, so that the next one is found where its
    // sender put it.
    const bool keep = length <= MAX_MESSAGE;
    if (!keep) error = "a message of " + std::to_string(length) + " bytes, over the limit of " + std::to_string(MAX_MESSAGE);
    for (unsigned long long got = 0; got < length;) {
      if (!fill()) return false;
      const size_t take = size_t(std::min<unsigned long long>(length - got, buffer_.size() - at_));
      if (keep) body.append(buffer_, at_, take);
      at_ += take;
      got += take;
    }
    return true;
  }

private:
  bool fill() {
    if (at_ < buffer_.size()) return true;
    char chunk[4096];
    const size_t got = channel_.read(chunk, sizeof chunk);
    if (got == 0) return false;
    buffer_.assign(chunk, got);
    at_ = 0;
    return true;
  }
  // A header line without its CR LF; of a longer line, only its end is kept. Bytes that run
  // into a header (a body its header did not count) are left out of it.
  bool read_line(std::string& line) {
    constexpr size_t MAX_LINE = 1000;
    for (;;) {
      if (!fill()) return false;
      const char c = buffer_[at_++];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
      if (line.size() > MAX_LINE) line.erase(0, line.size() - DAP_HEADER.size());
      if (line.size() > DAP_HEADER.size() && std::string_view(line).ends_with(DAP_HEADER)) line = DAP_HEADER;
    }
  }
  Channel& channel_;
  std::string buffer_;
  size_t at_ = 0;
};

int dap_main(int argc, char** argv) {
  // Until the editor says its locale (initialize), the system's language, also for the system's
  // words in a refusal (a connection refused, say).
  i18n::set_language(i18n::system_language());
  std::vector<std::string> args(argv + 1, argv + argc);
  long port = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::cout << usage;
      return cli::EXIT_OK;
    }
    if (args[i] == "--version") {
      cli::print_version("vuv-dap");
      return cli::EXIT_OK;
    }
    if (args[i] == "--stdio") {
      port = 0;
      continue;
    }
    if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      port = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != 0 || port < 1 || port > 65535) return cli::usage_error("vuv-dap", "--port takes a number from 1 to 65535");
      continue;
    }
    return cli::usage_error("vuv-dap", "unknown argument '" + args[i] + "'");
  }
  std::unique_ptr<Channel> channel;
  if (port) {
    channel = accept_one(uint16_t(port));
    if (!channel) return cli::EXIT_CONNECTION;
  } else {
    channel = std::make_unique<StdioChannel>();
  }
  FramedOutput output(*channel);
  dap::Adapter adapter(output);
  Reader reader(*channel);
  std::string body, error;
  while (!adapter.finished() && reader.next(body, error)) {
    if (!error.empty()) {
      std::cerr << "vuv-dap: " << error << "\n";
      adapter.dropped(error);
      continue;
    }
    const nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
    if (message.is_discarded()) {
      const std::string why = "a message that is not JSON (" + std::to_string(body.size()) + " bytes)";
      std::cerr << "vuv-dap: " << why << "\n";
      adapter.dropped(why);
      continue;
    }
    adapter.handle(message);
  }
  return cli::EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) { return cli::run_main("vuv-dap", argc, argv, dap_main); }
