#include "desktop/win32/win32_event_loop.h"

#include <windows.h>

#include "desktop/win32/win32_sockets.h"

namespace platform {

using win32::MessageOnlyWindow;
using win32::registered_message;

namespace {

// A sent message or call: lives on the caller's stack while the caller waits in SendMessageW.
const unsigned MSG_PACKET = registered_message(L"VuvMessageWindowPacket");
// A posted message whose number the system keeps for itself (below WM_USER or a registered
// one): it travels in a heap packet so that no system meaning is attached to it.
const unsigned MSG_POSTED = registered_message(L"VuvMessageWindowPosted");
// A function posted to the loop (lparam: a heap std::function).
const unsigned MSG_CALL = registered_message(L"VuvEventLoopCall");

struct Posted {
  unsigned msg;
  uintptr_t wparam;
  intptr_t lparam;
};

// Numbers that can be posted as they are: the application's own range.
bool postable_as_is(unsigned msg) { return msg >= WM_USER && msg < 0xC000; }

// Frees what the packets still queued for hwnd hold (the window is about to go with them).
template <typename T>
void drop_queued(HWND hwnd, unsigned msg) {
  MSG queued;
  while (PeekMessageW(&queued, hwnd, msg, msg, PM_REMOVE)) delete reinterpret_cast<T*>(queued.lParam);
}

class Win32Timer : public Timer {
public:
  explicit Win32Timer(std::function<void()> tick)
      : tick_(std::move(tick)), window_([this](unsigned msg, uintptr_t, intptr_t) -> intptr_t {
          if (msg == WM_TIMER && running_) tick_();
          return 0;
        }) {}
  ~Win32Timer() override { stop(); }
  void start(int period_ms) override {
    SetTimer(window_.hwnd(), 1, UINT(period_ms < int(USER_TIMER_MINIMUM) ? USER_TIMER_MINIMUM : period_ms), nullptr);
    running_ = true;
  }
  void stop() override {
    KillTimer(window_.hwnd(), 1);
    running_ = false;
  }
  bool running() const override { return running_; }

private:
  std::function<void()> tick_;
  bool running_ = false;
  MessageOnlyWindow window_;
};

}  // namespace

struct Win32MessageWindow::Packet {
  unsigned msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  const std::function<void()>* fn = nullptr;  // a call instead of a message
  intptr_t result = 0;
  bool ran = false;
};

Win32MessageWindow::Win32MessageWindow(EventLoop::MessageHandler handler)
    : handler_(std::move(handler)),
      owner_thread_(GetCurrentThreadId()),
      window_(std::make_unique<MessageOnlyWindow>(
          [this](unsigned msg, uintptr_t wparam, intptr_t lparam) { return on_message(msg, wparam, lparam); })) {}

Win32MessageWindow::~Win32MessageWindow() {
  close();
  drop_queued<Posted>(window_->hwnd(), MSG_POSTED);
}

intptr_t Win32MessageWindow::on_message(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  if (msg == MSG_PACKET) {
    if (!closed_) {
      auto& packet = *reinterpret_cast<Packet*>(lparam);
      if (packet.fn) (*packet.fn)();
      else packet.result = handler_(packet.msg, packet.wparam, packet.lparam);
      packet.ran = true;
    }
    return 0;
  }
  if (msg == MSG_POSTED) {
    std::unique_ptr<Posted> posted(reinterpret_cast<Posted*>(lparam));
    if (!closed_) handler_(posted->msg, posted->wparam, posted->lparam);
    return 0;
  }
  if (postable_as_is(msg) && !closed_) handler_(msg, wparam, lparam);
  return 0;
}

bool Win32MessageWindow::deliver(Packet& packet) {
  if (GetCurrentThreadId() == owner_thread_) {
    on_message(MSG_PACKET, 0, intptr_t(&packet));
    return packet.ran;
  }
  // Counted before closed_ is read, and close() stores closed_ before it reads the count: a
  // caller either sees the window closed or is waited for and answered by close().
  ++waiting_;
  if (!closed_) SendMessageW(window_->hwnd(), MSG_PACKET, 0, LPARAM(&packet));
  --waiting_;
  return packet.ran;
}

intptr_t Win32MessageWindow::send(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  Packet packet;
  packet.msg = msg;
  packet.wparam = wparam;
  packet.lparam = lparam;
  deliver(packet);
  return packet.result;
}

bool Win32MessageWindow::call(const std::function<void()>& fn) {
  Packet packet;
  packet.fn = &fn;
  return deliver(packet);
}

void Win32MessageWindow::post(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  if (closed_) return;
  if (postable_as_is(msg)) {
    PostMessageW(window_->hwnd(), msg, wparam, lparam);
    return;
  }
  auto* posted = new Posted{msg, wparam, lparam};
  if (!PostMessageW(window_->hwnd(), MSG_POSTED, 0, LPARAM(posted))) delete posted;
}

void Win32MessageWindow::close() {
  closed_ = true;
  if (GetCurrentThreadId() != owner_thread_) return;
  // Answer every caller still inside SendMessageW (the handler no longer runs), so that the
  // owner can join them afterwards without a deadlock.
  while (waiting_ > 0) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 1, QS_SENDMESSAGE, 0);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

Win32EventLoop::Win32EventLoop()
    : window_(std::make_unique<MessageOnlyWindow>(
          [this](unsigned msg, uintptr_t wparam, intptr_t lparam) { return on_message(msg, wparam, lparam); })) {}

Win32EventLoop::~Win32EventLoop() { drop_queued<std::function<void()>>(window_->hwnd(), MSG_CALL); }

intptr_t Win32EventLoop::on_message(unsigned msg, uintptr_t, intptr_t lparam) {
  if (msg == MSG_CALL) {
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
    (*fn)();
  }
  return 0;
}

std::unique_ptr<OwnedMessageWindow> Win32EventLoop::create_message_window(MessageHandler handler) {
  return std::make_unique<Win32MessageWindow>(std::move(handler));
}

std::unique_ptr<Timer> Win32EventLoop::create_timer(std::function<void()> tick) {
  return std::make_unique<Win32Timer>(std::move(tick));
}

std::unique_ptr<TcpSockets> Win32EventLoop::create_sockets(SocketEventHandler handler) {
  return std::make_unique<Win32TcpSockets>(std::move(handler));
}

bool Win32EventLoop::wait_serving_events(const std::function<bool()>& done, int timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeout_ms < 0 ? 0 : timeout_ms);
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return done();
    // done() may turn true on another thread without a message: look again every few ms.
    const DWORD slice = DWORD(deadline - now < 5 ? deadline - now : 5);
    MsgWaitForMultipleObjectsEx(0, nullptr, slice, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (!win32::pump_pending()) return done();
  }
  return true;
}

void Win32EventLoop::post(std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  if (!PostMessageW(window_->hwnd(), MSG_CALL, 0, LPARAM(call))) delete call;
}

}  // namespace platform
