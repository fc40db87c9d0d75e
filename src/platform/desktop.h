#pragma once
// What a desktop backend gives the application besides its dialogs: the user-interface
// thread's event loop with the services that run on it (message windows, timers, sockets,
// waits that keep serving events), and the dialog factory. The Qt backend and the native
// Windows backend implement both; tests may pair the event loop with a dialog factory that
// draws nothing.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/dialog_window.h"
#include "platform/message_window.h"
#include "platform/tcp_sockets.h"

namespace platform {

// The message window as its owner holds it: the owner closes it as the window ends, after
// which nothing runs and every caller waiting in it is released.
class OwnedMessageWindow : public MessageWindow {
public:
  virtual void close() = 0;
};

// A repeating timer on the user-interface thread.
class Timer {
public:
  virtual ~Timer() = default;
  virtual void start(int period_ms) = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

class EventLoop {
public:
  using MessageHandler = std::function<intptr_t(unsigned msg, uintptr_t wparam, intptr_t lparam)>;
  virtual ~EventLoop() = default;
  // A message window whose handler runs on this loop's thread (see MessageWindow).
  virtual std::unique_ptr<OwnedMessageWindow> create_message_window(MessageHandler handler) = 0;
  virtual std::unique_ptr<Timer> create_timer(std::function<void()> tick) = 0;
  virtual std::unique_ptr<TcpSockets> create_sockets(SocketEventHandler handler) = 0;
  // Waits until done() is true or timeout_ms pass, serving the thread's events (and so every
  // queued call) meanwhile. Returns done().
  virtual bool wait_serving_events(const std::function<bool()>& done, int timeout_ms) = 0;
  // Runs fn once on this loop's thread, after the events queued before it.
  virtual void post(std::function<void()> fn) = 0;
  // The clock the window's worker threads measure their pauses and time-outs by: the steady
  // clock, or a test loop's own, so that the loop's time and theirs are one.
  virtual WaitClock& wait_clock() { return system_wait_clock(); }
};

class DialogFactory {
public:
  virtual ~DialogFactory() = default;
  // The application's main dialog, hidden until shown.
  virtual std::unique_ptr<Dialog> create_dialog(const DialogTemplate& dialog, DialogEvents& events) = 0;
  // Runs the dialog's modal loop until Dialog::end; returns end's result.
  virtual int run(Dialog& dialog) = 0;
  // The language of the desktop's own texts (file dialogs, standard context menus): "zh" or
  // "en". The program's own texts are the caller's.
  virtual void set_language(const char* code) { (void)code; }
};

}  // namespace platform
