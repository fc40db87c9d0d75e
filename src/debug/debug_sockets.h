#pragma once
// The seam between the debug server and the real sockets. The window's listener implements it
// over its TCP sockets; tests and the fuzz target implement it in memory.

#include <cstddef>
#include <cstdint>

#include "platform/peer_owner.h"

namespace debug {

// Names a socket: the listener or one debugger connection. Any value the implementation likes;
// the server only compares them and hands them back.
using SocketId = std::uintptr_t;

// Socket event codes, as the window delivers them to DebugServer::on_socket_event. A write
// event also follows when a send that could not go out at once has gone.
enum SocketEvent : int {
  EVENT_READ = 1,
  EVENT_WRITE = 2,
  EVENT_ACCEPT = 8,
  EVENT_CLOSE = 32,
  EVENT_ACCEPT_PAUSED = 0x100,  // the listener waits for free descriptors (said once each time)
};

// Called on the user-interface thread only. Every call names a socket that an event named
// earlier; calls on a socket that is closed, or sends to the listener, do nothing.
class DebugSockets {
public:
  virtual ~DebugSockets() = default;
  // Accepts the pending connection on the listener; the new connection then raises its own
  // events (write, read, close). Returns false when nothing could be accepted.
  virtual bool accept(SocketId listener, SocketId& connection) = 0;
  // The other end of an accepted connection and its owner. In memory every peer is this user's.
  virtual platform::Peer peer(SocketId /*connection*/) const { return {{"127.0.0.1", 0}, platform::PeerOwner::Us}; }
  // Receives up to cap bytes without blocking. Returns the count (0 when nothing was there),
  // or a negative value when the receive failed.
  virtual long receive(SocketId socket, uint8_t* buffer, size_t cap) = 0;
  // Queues the bytes for sending; failures are not reported (the protocol has no way to).
  virtual void send(SocketId socket, const uint8_t* bytes, size_t count) = 0;
  // The bytes queued on the socket that its peer has not taken yet (the program's own queue,
  // not the system's buffers); 0 for a closed socket.
  virtual size_t unsent(SocketId socket) const = 0;
  // Closes the socket (for the listener: stops listening). No event follows for it.
  virtual void close(SocketId socket) = 0;
};

}  // namespace debug
