#include "desktop/win32/win32_sockets.h"

// After the plain header: Winsock defines FD_READ and the others as macros (same values).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "desktop/win32/win32_text.h"

namespace platform {

namespace {

const unsigned MSG_SOCKET = win32::registered_message(L"VuvSocketEvent");
constexpr UINT_PTR REST_TIMER = 1;
constexpr UINT OUT_OF_SOCKETS_REST_MS = 250;

ListenError listen_error_of(int error) {
  switch (error) {
    case WSAEADDRINUSE: return ListenError::AddressInUse;
    case WSAEADDRNOTAVAIL: return ListenError::AddressNotAvailable;
    case WSAEACCES: return ListenError::AccessDenied;
    default: return ListenError::Other;
  }
}

}  // namespace

Win32TcpSockets::Win32TcpSockets(SocketEventHandler handler)
    : handler_(std::move(handler)),
      window_(std::make_unique<win32::MessageOnlyWindow>(
          [this](unsigned msg, uintptr_t wparam, intptr_t lparam) { return on_message(msg, wparam, lparam); })) {}

Win32TcpSockets::~Win32TcpSockets() {
  for (auto& [id, connection] : connections_) closesocket(SOCKET(connection.handle));
  if (listener_ != INVALID_SOCKET) closesocket(SOCKET(listener_));
}

bool Win32TcpSockets::listen(std::string_view address, uint16_t port, int backlog) {
  sockaddr_storage storage{};
  int length = 0;
  const std::string text(address);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    listen_error_ = ListenError::InvalidAddress;
    listen_error_text_ = "not an IP address: " + text;
    return false;
  }
  if (listener_ != INVALID_SOCKET) close(listener_id_);
  SOCKET s = socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  int error = s == INVALID_SOCKET ? WSAGetLastError() : 0;
  if (!error) {
    // Without it another program could bind the same port beside ours and take our debugger.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (bind(s, reinterpret_cast<sockaddr*>(&storage), length) == SOCKET_ERROR ||
        ::listen(s, backlog) == SOCKET_ERROR ||
        WSAAsyncSelect(s, window_->hwnd(), MSG_SOCKET, FD_ACCEPT | FD_CLOSE) == SOCKET_ERROR)
      error = WSAGetLastError();
  }
  if (error) {
    if (s != INVALID_SOCKET) closesocket(s);
    listen_error_ = listen_error_of(error);
    listen_error_text_ = win32::error_text(DWORD(error));
    return false;
  }
  listener_ = Handle(s);
  listener_id_ = next_id_++;
  listen_error_ = ListenError::None;
  listen_error_text_.clear();
  return true;
}

uint16_t Win32TcpSockets::listen_port() const {
  if (listener_ == INVALID_SOCKET) return 0;
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (getsockname(SOCKET(listener_), reinterpret_cast<sockaddr*>(&storage), &length) == SOCKET_ERROR) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

SocketId Win32TcpSockets::accept(SocketId listener) {
  if (listener != listener_id_ || listener_ == INVALID_SOCKET) return 0;
  SOCKET s = ::accept(SOCKET(listener_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    if (error == WSAEMFILE || error == WSAENOBUFS) rest_while_out_of_sockets();
    return 0;
  }
  out_of_sockets_said_ = false;
  // An answer is an acknowledgement and a block sent one after the other; without this the
  // block would wait for the debugger's delayed acknowledgement of the first.
  BOOL no_delay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  // The system posts a write event at once (the connection can take bytes) and a read event
  // when bytes wait already.
  if (WSAAsyncSelect(s, window_->hwnd(), MSG_SOCKET, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR) {
    closesocket(s);
    return 0;
  }
  const SocketId id = next_id_++;
  connections_[id] = Connection{Handle(s), peer_of_socket(intptr_t(s)), {}, false};
  ids_[Handle(s)] = id;
  return id;
}

void Win32TcpSockets::rest_while_out_of_sockets() {
  WSAAsyncSelect(SOCKET(listener_), window_->hwnd(), MSG_SOCKET, FD_CLOSE);
  SetTimer(window_->hwnd(), REST_TIMER, OUT_OF_SOCKETS_REST_MS, nullptr);
  if (out_of_sockets_said_) return;
  out_of_sockets_said_ = true;
  // Posted, not called: the handler is inside its accept now.
  PostMessageW(window_->hwnd(), MSG_SOCKET, WPARAM(listener_), WSAMAKESELECTREPLY(FD_ACCEPT_PAUSED, 0));
}

Peer Win32TcpSockets::peer(SocketId socket) const {
  const Connection* connection = find(socket);
  return connection ? connection->peer : Peer{};
}

Win32TcpSockets::Connection* Win32TcpSockets::find(SocketId socket) {
  auto it = connections_.find(socket);
  return it == connections_.end() || it->second.closing ? nullptr : &it->second;
}

const Win32TcpSockets::Connection* Win32TcpSockets::find(SocketId socket) const {
  auto it = connections_.find(socket);
  return it == connections_.end() || it->second.closing ? nullptr : &it->second;
}

long Win32TcpSockets::receive(SocketId socket, uint8_t* buffer, size_t capacity) {
  Connection* connection = find(socket);
  if (!connection) return -1;
  // recv posts the next read event itself when bytes remain.
  const int got = recv(SOCKET(connection->handle), reinterpret_cast<char*>(buffer), int(std::min<size_t>(capacity, INT_MAX)), 0);
  if (got > 0) return got;
  if (got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;  // the peer has closed and nothing is left, or the connection failed
}

bool Win32TcpSockets::flush(Connection& connection) {
  while (!connection.queued.empty()) {
    // The deque's first block: what can go in one call without copying.
    char chunk[16 * 1024];
    const size_t n = std::min(connection.queued.size(), sizeof chunk);
    std::copy_n(connection.queued.begin(), n, chunk);
    const int sent = ::send(SOCKET(connection.handle), chunk, int(n), 0);
    if (sent == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) return false;  // a write event follows
      connection.queued.clear();  // the connection failed: its close event tells
      return true;
    }
    connection.queued.erase(connection.queued.begin(), connection.queued.begin() + sent);
  }
  return true;
}

void Win32TcpSockets::send(SocketId socket, const uint8_t* bytes, size_t length) {
  Connection* connection = find(socket);
  if (!connection || length == 0) return;
  connection->queued.insert(connection->queued.end(), bytes, bytes + length);
  flush(*connection);
}

size_t Win32TcpSockets::unsent(SocketId socket) const {
  const Connection* connection = find(socket);
  return connection ? connection->queued.size() : 0;
}

void Win32TcpSockets::release(Handle handle) {
  closesocket(SOCKET(handle));
  auto it = ids_.find(handle);
  if (it == ids_.end()) return;
  connections_.erase(it->second);
  ids_.erase(it);
}

void Win32TcpSockets::close(SocketId socket) {
  if (socket == listener_id_ && listener_ != INVALID_SOCKET) {
    closesocket(SOCKET(listener_));
    listener_ = INVALID_SOCKET;
    return;
  }
  Connection* connection = find(socket);
  if (!connection) return;
  if (connection->queued.empty()) {
    release(connection->handle);
    return;
  }
  // What the program queued still goes out (as the system does with what it holds); the
  // handler hears nothing more of this socket.
  connection->closing = true;
}

intptr_t Win32TcpSockets::on_message(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == MSG_SOCKET) on_event(Handle(wparam), WSAGETSELECTEVENT(lparam), WSAGETSELECTERROR(lparam));
  if (msg == WM_TIMER && wparam == REST_TIMER) {
    KillTimer(window_->hwnd(), REST_TIMER);
    // Asking again posts an accept event at once when a connection waits.
    if (listener_ != INVALID_SOCKET) WSAAsyncSelect(SOCKET(listener_), window_->hwnd(), MSG_SOCKET, FD_ACCEPT | FD_CLOSE);
  }
  return 0;
}

void Win32TcpSockets::on_event(Handle handle, int event, int error) {
  if (handle == listener_ && listener_ != INVALID_SOCKET) {
    if (event == FD_ACCEPT || event == FD_ACCEPT_PAUSED) handler_(listener_id_, event, error);
    return;
  }
  auto it = ids_.find(handle);
  if (it == ids_.end()) return;  // queued before the socket was closed
  const SocketId id = it->second;
  Connection& connection = connections_.at(id);
  if (connection.closing) {
    if (event == FD_CLOSE || (event == FD_WRITE && flush(connection)) || error) {
      shutdown(SOCKET(handle), SD_SEND);
      release(handle);
    }
    return;
  }
  if (event == FD_WRITE && !flush(connection) && !error) return;  // still queued: its own write event follows
  handler_(id, event, error);
}

}  // namespace platform
