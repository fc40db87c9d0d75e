#pragma once
// The event loop services over the Win32 API, all on the thread that creates the loop (the
// user-interface thread): message windows as message-only windows (send is SendMessageW, post
// is PostMessageW), timers (SetTimer), sockets (Win32TcpSockets) and queued calls.

#include <atomic>
#include <memory>

#include "platform/desktop.h"
#include "desktop/win32/win32_window.h"

namespace platform {

// MessageWindow over a message-only window. The handler runs on the creating thread: at once
// from that thread, through SendMessageW from any other (the caller waits; the owner serves the
// call whenever it pumps or waits in a modal loop). Posted messages go through PostMessageW.
// close() (on the owner's thread) releases every caller still waiting with 0 before it returns,
// so the owner may then join the workers that were sending.
class Win32MessageWindow : public OwnedMessageWindow {
public:
  explicit Win32MessageWindow(EventLoop::MessageHandler handler);
  ~Win32MessageWindow() override;

  intptr_t send(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) override;
  void post(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) override;
  bool call(const std::function<void()>& fn) override;
  void close() override;

  win32::Hwnd hwnd() const { return window_->hwnd(); }

private:
  struct Packet;
  intptr_t on_message(unsigned msg, uintptr_t wparam, intptr_t lparam);
  bool deliver(Packet& packet);

  EventLoop::MessageHandler handler_;
  unsigned owner_thread_;
  std::unique_ptr<win32::MessageOnlyWindow> window_;
  std::atomic<bool> closed_{false};
  std::atomic<int> waiting_{0};  // callers of other threads inside SendMessageW
};

class Win32EventLoop : public EventLoop {
public:
  Win32EventLoop();
  ~Win32EventLoop() override;

  std::unique_ptr<OwnedMessageWindow> create_message_window(MessageHandler handler) override;
  std::unique_ptr<Timer> create_timer(std::function<void()> tick) override;
  std::unique_ptr<TcpSockets> create_sockets(SocketEventHandler handler) override;
  bool wait_serving_events(const std::function<bool()>& done, int timeout_ms) override;
  // Safe from any thread; dropped when the loop is destroyed first.
  void post(std::function<void()> fn) override;

private:
  intptr_t on_message(unsigned msg, uintptr_t wparam, intptr_t lparam);
  std::unique_ptr<win32::MessageOnlyWindow> window_;
};

}  // namespace platform
