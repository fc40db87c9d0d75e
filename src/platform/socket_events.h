#pragma once
// Debugger sockets whose events reach the window as messages: every accept, read, write and
// close is posted as MSG_SOCKET_EVENT (wparam: the socket; lparam: the event in the low 16
// bits, an error code in the high 16 bits), in order, on the window's thread. The handler
// then accepts, receives, sends and closes by socket number.

#include <QHostAddress>
#include <QObject>

#include <cstdint>
#include <map>

#include "platform/messages.h"

class QTcpServer;
class QTcpSocket;

namespace platform {

using SocketId = uintptr_t;

enum SocketEvent : int {
  FD_READ = 1,
  FD_WRITE = 2,
  FD_ACCEPT = 8,
  FD_CLOSE = 32,
};

inline constexpr int SOCKET_ERROR_RESET = 10054;    // the peer reset the connection
inline constexpr int SOCKET_ERROR_ABORTED = 10053;  // the connection failed otherwise

class SocketLayer : public QObject {
  Q_OBJECT
public:
  explicit SocketLayer(MessageWindow& window, QObject* parent = nullptr);
  ~SocketLayer() override;

  // Binds and listens; false when the address cannot be bound (for example the port is taken).
  bool listen(const QHostAddress& address, uint16_t port, int backlog);
  uint16_t listen_port() const;

  // Takes the pending connection of an accept event; 0 when there is none.
  SocketId accept(SocketId listener);
  // Up to capacity bytes, or -1 when the socket is unknown or closed. When bytes remain after
  // the read, another read event follows.
  long receive(SocketId socket, uint8_t* buffer, size_t capacity);
  // Queues the bytes; a failed or partial send is not reported.
  void send(SocketId socket, const uint8_t* bytes, size_t length);
  void close(SocketId socket);

private:
  void post(SocketId socket, int event, int error = 0);
  QTcpSocket* find(SocketId socket) const;

  MessageWindow& window_;
  QTcpServer* server_ = nullptr;
  SocketId listener_id_ = 0;
  SocketId next_id_ = 1;
  std::map<SocketId, QTcpSocket*> sockets_;
};

}  // namespace platform
