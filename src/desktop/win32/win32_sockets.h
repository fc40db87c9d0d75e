#pragma once
// TcpSockets over Winsock 2: the sockets are non-blocking and report through WSAAsyncSelect to
// a message-only window, so every event reaches the handler on the user-interface thread in the
// order the system posted it. Bytes a send could not hand to the system at once wait here and
// go out on the next write event; the handler hears that write event once they all have gone.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/tcp_sockets.h"
#include "desktop/win32/win32_window.h"

namespace platform {

class Win32TcpSockets : public TcpSockets {
public:
  explicit Win32TcpSockets(SocketEventHandler handler);  // WSAStartup must have run
  ~Win32TcpSockets() override;

  bool listen(std::string_view address, uint16_t port, int backlog) override;
  ListenError listen_error() const override { return listen_error_; }
  std::string listen_error_text() const override { return listen_error_text_; }
  uint16_t listen_port() const override;

  SocketId accept(SocketId listener) override;
  Peer peer(SocketId socket) const override;
  long receive(SocketId socket, uint8_t* buffer, size_t capacity) override;
  void send(SocketId socket, const uint8_t* bytes, size_t length) override;
  size_t unsent(SocketId socket) const override;
  void close(SocketId socket) override;

private:
  using Handle = uintptr_t;  // a Winsock SOCKET
  struct Connection {
    Handle handle;
    Peer peer;
    std::deque<uint8_t> queued;  // sent by the program, not yet taken by the system
    bool closing = false;        // closed by the program; goes once queued is empty
  };
  intptr_t on_message(unsigned msg, uintptr_t wparam, intptr_t lparam);
  void on_event(Handle handle, int event, int error);
  bool flush(Connection& connection);  // true when nothing is left queued
  void release(Handle handle);         // closes the system's socket and forgets it
  // Out of sockets, every accept fails at once and the system would post the accept event
  // again and again: the listener rests, then asks for accept events again.
  void rest_while_out_of_sockets();
  Connection* find(SocketId socket);
  const Connection* find(SocketId socket) const;

  SocketEventHandler handler_;
  std::unique_ptr<win32::MessageOnlyWindow> window_;
  Handle listener_ = ~Handle(0);
  SocketId listener_id_ = 0;
  ListenError listen_error_ = ListenError::None;
  std::string listen_error_text_;
  SocketId next_id_ = 1;
  std::map<SocketId, Connection> connections_;
  std::map<Handle, SocketId> ids_;  // the system's socket to ours
  bool out_of_sockets_said_ = false;  // since the last connection accepted
};

}  // namespace platform
