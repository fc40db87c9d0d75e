#pragma once
// The event loop services over Qt: message windows (QtMessageWindow), timers (QTimer), TCP
// sockets (SocketLayer) and queued calls, all on the thread that creates the loop (the
// user-interface thread).

#include <QObject>

#include <memory>
#include <string>

#include "platform/desktop.h"

namespace platform {

class SocketLayer;

// TcpSockets over SocketLayer: each event reaches the handler queued, in order, on the
// user-interface thread; Qt's listen errors are told apart as ListenError.
class QtTcpSockets : public TcpSockets {
public:
  explicit QtTcpSockets(SocketEventHandler handler);
  ~QtTcpSockets() override;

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
  std::unique_ptr<SocketLayer> layer_;
  ListenError listen_error_ = ListenError::None;
  std::string listen_error_text_;
};

class QtEventLoop : public EventLoop {
public:
  QtEventLoop();
  ~QtEventLoop() override;

  std::unique_ptr<OwnedMessageWindow> create_message_window(MessageHandler handler) override;
  std::unique_ptr<Timer> create_timer(std::function<void()> tick) override;
  std::unique_ptr<TcpSockets> create_sockets(SocketEventHandler handler) override;
  bool wait_serving_events(const std::function<bool()>& done, int timeout_ms) override;
  // Safe from any thread; dropped when the loop is destroyed first.
  void post(std::function<void()> fn) override;

private:
  std::unique_ptr<QObject> context_;  // lives on the loop's thread; receives the posted calls
};

}  // namespace platform
