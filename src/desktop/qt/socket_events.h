#pragma once
// Debugger sockets whose events reach the window's handler: every accept, read, write and
// close is posted (socket, event, error code) and delivered in order on the thread that owns
// the layer (the window's thread), never inside the call that caused it. The handler then
// accepts, receives, sends and closes by socket number. As with the system's own
// sockets, a send that could not go out at once is followed by a write event once it has gone.

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "platform/tcp_sockets.h"

class QTcpServer;
class QTcpSocket;

namespace platform {

class SocketLayer : public QObject {
  Q_OBJECT
public:
  // Events still queued when the layer is destroyed are dropped.
  explicit SocketLayer(SocketEventHandler handler, QObject* parent = nullptr);
  ~SocketLayer() override;

  // Binds and listens; false when the address cannot be bound (for example the port is taken).
  bool listen(const QHostAddress& address, uint16_t port, int backlog);
  // Why the last listen failed, in the toolkit's terms and as text.
  QAbstractSocket::SocketError listen_error() const { return listen_error_; }
  const QString& listen_error_text() const { return listen_error_text_; }
  uint16_t listen_port() const;

  // Takes the pending connection of an accept event; 0 when there is none.
  SocketId accept(SocketId listener);
  // Up to capacity bytes, or -1 when the socket is unknown or closed. When bytes remain after
  // the read, another read event follows.
  long receive(SocketId socket, uint8_t* buffer, size_t capacity);
  // Queues the bytes; a failed or partial send is not reported.
  void send(SocketId socket, const uint8_t* bytes, size_t length);
  // The bytes queued by send that the system has not taken yet; 0 for an unknown socket.
  size_t unsent(SocketId socket) const;
  void close(SocketId socket);

private:
  void post(SocketId socket, int event, int error = 0);
  // Out of descriptors, the system's accept fails at once and the listener would be woken again
  // and again: it rests until a descriptor is free, then accepts again.
  void rest_while_out_of_descriptors();
  void check_descriptors_later();
  QTcpSocket* find(SocketId socket) const;

  SocketEventHandler handler_;
  QTcpServer* server_ = nullptr;
  SocketId listener_id_ = 0;
  QAbstractSocket::SocketError listen_error_ = QAbstractSocket::UnknownSocketError;
  QString listen_error_text_;
  SocketId next_id_ = 1;
  std::map<SocketId, QTcpSocket*> sockets_;
  std::set<SocketId> send_blocked_;
  bool resting_ = false;  // a send left bytes queued: a write event follows once they have gone
};

}  // namespace platform
