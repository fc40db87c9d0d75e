#include "desktop/qt/socket_events.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <climits>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {
namespace {
constexpr int OUT_OF_DESCRIPTORS_REST_MS = 250;

#ifndef _WIN32
// How many more descriptors the process may open: its limit less those open. Without /proc the
// newest descriptor's number stands in for the count (the system gives the lowest free one).
long descriptors_free(long newest) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return LONG_MAX;
  long open = newest + 1;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    open = -3;  // ".", ".." and the listing's own descriptor
    while (::readdir(dir)) ++open;
    ::closedir(dir);
  } else if (errno == EMFILE || errno == ENFILE) {
    return 0;
  }
  return long(limit.rlim_cur) - open;
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
void close_descriptor(qintptr descriptor) { ::close(int(descriptor)); }
#else
long descriptors_free(long) { return LONG_MAX; }
int open_spare() { return -1; }
void close_descriptor(qintptr) {}
#endif
}  // namespace

SocketLayer::SocketLayer(SocketEventHandler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {}

SocketLayer::~SocketLayer() {
  for (auto& [id, socket] : sockets_) {
    socket->disconnect(this);
    socket->abort();
  }
  for (auto& [descriptor, peer] : pending_) close_descriptor(descriptor);
#ifndef _WIN32
  if (spare_ >= 0) ::close(spare_);
#endif
}

bool SocketLayer::listen(const QHostAddress& address, uint16_t port, int backlog) {
  server_ = new DescriptorListener([this](qintptr descriptor) { take(descriptor); }, this);
  server_->setListenBacklogSize(backlog);
  if (!server_->listen(address, port)) {
    listen_error_ = server_->serverError();
    listen_error_text_ = server_->errorString();
    delete server_;
    server_ = nullptr;
    return false;
  }
  listener_id_ = next_id_++;
  connect(server_, &QTcpServer::acceptError, this, &SocketLayer::on_accept_error);
  if (spare_ < 0) spare_ = open_spare();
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

void SocketLayer::take(qintptr descriptor) {
  if (descriptors_free(long(descriptor)) < DESCRIPTOR_RESERVE) {
    close_descriptor(descriptor);
    say_refusing();
    return;
  }
  refusing_ = false;
  pending_.emplace_back(descriptor, peer_of_socket(intptr_t(descriptor)));
  post(listener_id_, FD_ACCEPT);
}

void SocketLayer::say_refusing() {
  if (refusing_) return;
  refusing_ = true;
  post(listener_id_, FD_ACCEPT_PAUSED);
}

void SocketLayer::on_accept_error(QAbstractSocket::SocketError error) {
  // The listener pauses itself at every failed accept. A cause other than want of descriptors
  // (a peer that gave up before it was taken, for one) may last too: it rests before it tries again.
  if (error != QAbstractSocket::SocketResourceError) {
    rest_while_out_of_descriptors();
    return;
  }
  say_refusing();
#ifndef _WIN32
  if (spare_ >= 0) {
    ::close(spare_);
    const int waiting = ::accept4(int(server_->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
    if (waiting >= 0) ::close(waiting);
    spare_ = open_spare();
  }
#endif
  if (spare_ < 0) {
    rest_while_out_of_descriptors();
    return;
  }
  server_->resumeAccepting();
}

SocketId SocketLayer::accept(SocketId listener) {
  if (!server_ || listener != listener_id_ || pending_.empty()) return 0;
  auto [descriptor, peer] = std::move(pending_.front());
  pending_.pop_front();
  // The socket object reads whenever the loop runs: made only now, a connection refused at
  // once has had nothing read.
  auto* socket = new QTcpSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    close_descriptor(descriptor);
    return 0;
  }
  // A peer that sends faster than its bytes are read waits in the system's buffers, not here.
  socket->setReadBufferSize(qint64(RECEIVE_QUEUE_BYTES));
  const SocketId id = next_id_++;
  sockets_[id] = socket;
  peers_[id] = std::move(peer);
  // An answer is an acknowledgement and a block sent one after the other; without this the
  // block would wait for the debugger's delayed acknowledgement of the first.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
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
  return id;
}

Peer SocketLayer::peer(SocketId socket) const {
  auto it = peers_.find(socket);
  return it == peers_.end() ? Peer{} : it->second;
}

void SocketLayer::rest_while_out_of_descriptors() {
  resting_ = true;
  server_->pauseAccepting();
  check_descriptors_later();
}

void SocketLayer::check_descriptors_later() {
  QTimer::singleShot(OUT_OF_DESCRIPTORS_REST_MS, this, [this] {
    if (spare_ < 0) spare_ = open_spare();
    if (spare_ < 0) {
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
  peers_.erase(id);
  send_blocked_.erase(id);
  socket->disconnect(this);
  socket->close();
  socket->deleteLater();
}

}  // namespace platform
