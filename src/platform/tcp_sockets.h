#pragma once
// TCP sockets whose events reach the user-interface thread in order: every accept, read,
// write and close is delivered to the owner's handler there, with an error code. The handler
// then accepts, receives, sends and closes by socket number. As with the system's own sockets,
// a send that could not go out at once is followed by a write event once it has gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/peer_owner.h"

namespace platform {

using SocketId = uintptr_t;

enum SocketEvent : int {
  FD_READ = 1,
  FD_WRITE = 2,
  FD_ACCEPT = 8,
  FD_CLOSE = 32,
  // New connections are refused for a while: no descriptor was free for one beyond those the
  // program keeps for its own needs. Said once each time it starts; it accepts again by itself.
  FD_ACCEPT_PAUSED = 0x100,
};

inline constexpr int SOCKET_ERROR_RESET = 10054;    // the peer reset the connection
inline constexpr int SOCKET_ERROR_ABORTED = 10053;  // the connection failed otherwise
// What a connection's unread input may hold in the program; past it the system's buffers fill
// and the peer is made to wait.
inline constexpr size_t RECEIVE_QUEUE_BYTES = 64 * 1024;

// Runs on the user-interface thread for each event, in the order they happened.
using SocketEventHandler = std::function<void(SocketId socket, int event, int error)>;

enum class ListenError { None, InvalidAddress, AddressInUse, AddressNotAvailable, AccessDenied, Other };

// An IPv4 or IPv6 address in text form (no names); loopback tells 127.0.0.0/8 and ::1.
bool is_ip_address(std::string_view text);
bool is_loopback_address(std::string_view text);

class TcpSockets {
public:
  virtual ~TcpSockets() = default;
  // Binds address (an IP address in text form) and listens; false when it cannot, with the
  // cause in listen_error() and the system's words in listen_error_text().
  virtual bool listen(std::string_view address, uint16_t port, int backlog) = 0;
  virtual ListenError listen_error() const = 0;
  virtual std::string listen_error_text() const = 0;
  virtual uint16_t listen_port() const = 0;

  // Takes the pending connection of an accept event; 0 when there is none. Nothing of it has
  // been read yet: closed at once, its peer has sent the program nothing.
  virtual SocketId accept(SocketId listener) = 0;
  // The other end of an accepted connection and who owns it, as found when it was accepted.
  virtual Peer peer(SocketId socket) const = 0;
  // Up to capacity bytes, or -1 when the socket is unknown or closed. When bytes remain after
  // the read, another read event follows.
  virtual long receive(SocketId socket, uint8_t* buffer, size_t capacity) = 0;
  // Queues the bytes; a failed or partial send is not reported.
  virtual void send(SocketId socket, const uint8_t* bytes, size_t length) = 0;
  // The bytes queued by send that the system has not taken yet; 0 for an unknown socket.
  virtual size_t unsent(SocketId socket) const = 0;
  virtual void close(SocketId socket) = 0;
};

}  // namespace platform
