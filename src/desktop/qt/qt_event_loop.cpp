/*
 * Puts Qt behind the platform's timer, socket and event loop interfaces. QtEventLoop hands out
 * each service as a new object that the caller owns and that takes over the given callback. The
 * socket calls pass straight to the SocketLayer, except listen, which also parses the address and
 * keeps the outcome for later queries.
 */
#include "desktop/qt/qt_event_loop.h"

#include <QHostAddress>
#include <QTimer>

#include "desktop/qt/qt_message_window.h"
#include "desktop/qt/socket_events.h"

namespace platform {

namespace {

class QtTimer : public Timer {
public:
  explicit QtTimer(std::function<void()> tick) {
    // The timer is its own context object, so the connection ends with it and no tick can run
    // after destruction.
    QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(tick));
  }
  void start(int period_ms) override { timer_.start(period_ms); }
  void stop() override { timer_.stop(); }
  bool running() const override { return timer_.isActive(); }

private:
  QTimer timer_;
};

ListenError listen_error_of(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::AddressInUseError: return ListenError::AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError: return ListenError::AddressNotAvailable;
    case QAbstractSocket::SocketAccessError: return ListenError::AccessDenied;
    default: return ListenError::Other;
  }
}

}  // namespace

QtTcpSockets::QtTcpSockets(SocketEventHandler handler) : layer_(std::make_unique<SocketLayer>(std::move(handler))) {}

// Defined here, where SocketLayer is a complete type, as the unique_ptr must delete it.
QtTcpSockets::~QtTcpSockets() = default;

bool QtTcpSockets::listen(std::string_view address, uint16_t port, int backlog) {
  QHostAddress host;
  if (!host.setAddress(QString::fromUtf8(address.data(), qsizetype(address.size())))) {
    listen_error_ = ListenError::InvalidAddress;
    listen_error_text_ = "not an IP address: " + std::string(address);
    return false;
  }
  if (!layer_->listen(host, port, backlog)) {
    listen_error_ = listen_error_of(layer_->listen_error());
    listen_error_text_ = layer_->listen_error_text().toStdString();
    return false;
  }
  // Clears what an earlier failed attempt left behind.
  listen_error_ = ListenError::None;
  listen_error_text_.clear();
  return true;
}

uint16_t QtTcpSockets::listen_port() const { return layer_->listen_port(); }
SocketId QtTcpSockets::accept(SocketId listener) { return layer_->accept(listener); }
Peer QtTcpSockets::peer(SocketId socket) const { return layer_->peer(socket); }
long QtTcpSockets::receive(SocketId socket, uint8_t* buffer, size_t capacity) {
  return layer_->receive(socket, buffer, capacity);
}
void QtTcpSockets::send(SocketId socket, const uint8_t* bytes, size_t length) { layer_->send(socket, bytes, length); }
size_t QtTcpSockets::unsent(SocketId socket) const { return layer_->unsent(socket); }
// Given the listener's id, this stops only the listening; connections already accepted stay open.
void QtTcpSockets::close(SocketId socket) { layer_->close(socket); }

QtEventLoop::QtEventLoop() : context_(std::make_unique<QObject>()) {}

QtEventLoop::~QtEventLoop() = default;

std::unique_ptr<OwnedMessageWindow> QtEventLoop::create_message_window(MessageHandler handler) {
  return std::make_unique<QtMessageWindow>(std::move(handler));
}

std::unique_ptr<Timer> QtEventLoop::create_timer(std::function<void()> tick) {
  return std::make_unique<QtTimer>(std::move(tick));
}

std::unique_ptr<TcpSockets> QtEventLoop::create_sockets(SocketEventHandler handler) {
  return std::make_unique<QtTcpSockets>(std::move(handler));
}

bool QtEventLoop::wait_serving_events(const std::function<bool()>& done, int timeout_ms) {
  // The qualifier picks the free function; without it the member would call itself without end.
  return platform::wait_serving_events(done, timeout_ms);
}

void QtEventLoop::post(std::function<void()> fn) {
  // Queued even when called on the loop's own thread, so fn never runs inside post.
  QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace platform
