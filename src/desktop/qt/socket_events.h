#pragma once
// Debugger sockets whose events reach the window's handler: every accept, read, write and
// close is posted (socket, event, error code) and delivered in order on the thread that owns
// the layer (the window's thread), never inside the call that caused it. The handler then
// accepts, receives, sends and closes by socket number. As with the system's own
// sockets, a send that could not go out at once is followed by a write event once it has gone.

#include <QAbstractSocket>
#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "platform/tcp_sockets.h"

class QTcpSocket;

namespace platform {

// The listener hands each accepted descriptor to its owner before any socket object is made
// for it, so that one the owner refuses is closed without a byte read.
class DescriptorListener : public QTcpServer {
  Q_OBJECT
public:
  explicit DescriptorListener(std::function<void(qintptr)> take, QObject* parent) : QTcpServer(parent), take_(std::move(take)) {}

protected:
  void incomingConnection(qintptr descriptor) override { take_(descriptor); }

private:
  std::function<void(qintptr)> take_;
};

// Descriptors the debugger connections may never take: Qt and GLib open one for every thread
// they start (a drawing thread, for one) and end the program when they cannot; the settings
// file, the log file and the emulators' sockets need theirs too.
inline constexpr int DESCRIPTOR_RESERVE = 32;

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
  Peer peer(SocketId socket) const;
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
  // A descriptor the system accepted: refused (closed at once) when it would leave fewer than
  // DESCRIPTOR_RESERVE free, otherwise pending with its peer until accept() takes it.
  void take(qintptr descriptor);
  // The system's accept failed for want of a descriptor (something else took them all): the
  // spare is let go for the time it takes to accept the waiting connection and close it, so
  // its peer hears at once and the listener is not woken for it again and again.
  void on_accept_error(QAbstractSocket::SocketError error);
  void say_refusing();
  // Without the spare (or after another failure), the listener rests until a descriptor is
  // free, then takes the spare back and accepts again.
  void rest_while_out_of_descriptors();
  void check_descriptors_later();
  QTcpSocket* find(SocketId socket) const;

  SocketEventHandler handler_;
  DescriptorListener* server_ = nullptr;
  std::deque<std::pair<qintptr, Peer>> pending_;  // accepted by the system, not yet by accept()
  std::map<SocketId, Peer> peers_;
  int spare_ = -1;         // a descriptor held on the null device for on_accept_error
  bool refusing_ = false;  // said FD_ACCEPT_PAUSED and not accepted one since
  SocketId listener_id_ = 0;
  QAbstractSocket::SocketError listen_error_ = QAbstractSocket::UnknownSocketError;
  QString listen_error_text_;
  SocketId next_id_ = 1;
  std::map<SocketId, QTcpSocket*> sockets_;
  std::set<SocketId> send_blocked_;  // a send left bytes queued: a write event follows once they have gone
  bool resting_ = false;              // the listener waits for a free descriptor
};

}  // namespace platform
