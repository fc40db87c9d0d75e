#include "desktop/qt/socket_events.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace platform {
namespace {
constexpr int OUT_OF_DESCRIPTORS_REST_MS = 250;

// Whether a descriptor is free for the next connection (a probe that is closed at once).
bool descriptor_free() {
#ifdef _WIN32
  return true;
#else
  const int probe = ::dup(STDERR_FILENO);
  if (probe >= 0) {
    ::close(probe);
    return true;
  }
  return errno != EMFILE && errno != ENFILE;
#endif
}
}  // namespace

SocketLayer::SocketLayer(SocketEventHandler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {}

SocketLayer::~SocketLayer() {
  for (auto& [id, socket] : sockets_) {
    socket->disconnect(this);
    socket->abort();
  }
}

bool SocketLayer::listen(const QHostAddress& address, uint16_t port, int backlog) {
  server_ = new QTcpServer(this);
  server_->setListenBacklogSize(backlog);
  if (!server_->listen(address, port)) {
    listen_error_ = server_->serverError();
    listen_error_text_ = server_->errorString();
    delete server_;
    server_ = nullptr;
    return false;
  }
  server_->setMaxPendingConnections(backlog);
  listener_id_ = next_id_++;
  connect(server_, &QTcpServer::newConnection, this, [this] { post(listener_id_, FD_ACCEPT); });
  return true;
}

uint16_t SocketLayer::listen_port() const { return server_ ? server_->serverPort() : 0; }

void SocketLayer::post(SocketId socket, int event, int error) {
  // Queued on this object: delivered in posting order, and dropped with the layer.
  QMetaObject::invokeMethod(this, [this, socket, event, error] { handler_(socket, event, error); }, Qt::QueuedConnection);
}

QTcpSocket* SocketLayer::find(SocketId socket) const {
  auto it = sockets_.find(socket);
  return it == sockets_.end() ? nullptr : it->second;
}

SocketId SocketLayer::accept(SocketId listener) {
  if (!server_ || listener != listener_id_) return 0;
  QTcpSocket* socket = server_->nextPendingConnection();
  if (!socket) return 0;
  const SocketId id = next_id_++;
  sockets_[id] = socket;
  // An answer is an acknowledgement and a block sent one after the other; without this the
  // block would wait for the debugger's delayed acknowledgement of the first.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // A peer that sends faster than its bytes are read waits in the system's buffers, not here.
  socket->setReadBufferSize(qint64(RECEIVE_QUEUE_BYTES));
  connect(socket, &QTcpSocket::bytesWritten, this, [this, id, socket] {
    if (socket->bytesToWrite() == 0 && send_blocked_.erase(id)) post(id, FD_WRITE);
  });
  connect(socket, &QTcpSocket::readyRead, this, [this, id] { post(id, FD_READ); });
  connect(socket, &QTcpSocket::disconnected, this, [this, id, socket] {
    const auto error = socket->error();
    const bool clean = error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::UnknownSocketError;
    post(id, FD_CLOSE, clean ? 0 : SOCKET_ERROR_RESET);
  });
  post(id, FD_WRITE);  // a new connection is ready to write at once
  if (socket->bytesAvailable() > 0) post(id, FD_READ);
  // Taking a connection wakes the listener again: a rest goes on until its timer ends it.
  if (resting_)
    server_->pauseAccepting();
  else if (!descriptor_free())
    rest_while_out_of_descriptors();
  return id;
}

void SocketLayer::rest_while_out_of_descriptors() {
  resting_ = true;
  server_->pauseAccepting();
  post(listener_id_, FD_ACCEPT_PAUSED);
  check_descriptors_later();
}

void SocketLayer::check_descriptors_later() {
  QTimer::singleShot(OUT_OF_DESCRIPTORS_REST_MS, this, [this] {
    if (!descriptor_free()) {
      check_descriptors_later();
      return;
    }
    resting_ = false;
    server_->resumeAccepting();
  });
}

long SocketLayer::receive(SocketId id, uint8_t* buffer, size_t capacity) {
  QTcpSocket* socket = find(id);
  if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
    if (!socket || socket->bytesAvailable() == 0) return -1;
  }
  const qint64 got = socket->read(reinterpret_cast<char*>(buffer), qint64(capacity));
  if (got < 0) return -1;
  if (socket->bytesAvailable() > 0) post(id, FD_READ);
  return long(got);
}

void SocketLayer::send(SocketId id, const uint8_t* bytes, size_t length) {
  if (QTcpSocket* socket = find(id)) {
    socket->write(reinterpret_cast<const char*>(bytes), qint64(length));
    socket->flush();
    if (socket->bytesToWrite() > 0) send_blocked_.insert(id);
  }
}

size_t SocketLayer::unsent(SocketId id) const {
  const QTcpSocket* socket = find(id);
  return socket ? size_t(socket->bytesToWrite()) : 0;
}

void SocketLayer::close(SocketId id) {
  if (id == listener_id_ && server_) {
    server_->close();
    return;
  }
  auto it = sockets_.find(id);
  if (it == sockets_.end()) return;
  QTcpSocket* socket = it->second;
  sockets_.erase(it);
  send_blocked_.erase(id);
  socket->disconnect(this);
  socket->close();
  socket->deleteLater();
}

}  // namespace platform
