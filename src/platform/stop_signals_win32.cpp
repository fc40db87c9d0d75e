#include "platform/stop_signals.h"

#include <windows.h>

#include <mutex>
#include <string>

namespace platform {

namespace {

// The console's events, as the signal each stands for.
bool stop_signal_of(DWORD event, StopSignal* signal) {
  switch (event) {
    case CTRL_C_EVENT: *signal = {INTERRUPT.number, "CTRL_C_EVENT"}; return true;
    case CTRL_BREAK_EVENT: *signal = {INTERRUPT.number, "CTRL_BREAK_EVENT"}; return true;
    case CTRL_CLOSE_EVENT: *signal = {HANGUP.number, "CTRL_CLOSE_EVENT"}; return true;
    case CTRL_LOGOFF_EVENT: *signal = {HANGUP.number, "CTRL_LOGOFF_EVENT"}; return true;
    case CTRL_SHUTDOWN_EVENT: *signal = {TERMINATE.number, "CTRL_SHUTDOWN_EVENT"}; return true;
    default: return false;
  }
}

// The handler runs on a thread the system makes for each event, perhaps while the StopSignals
// goes: what it reaches lives for the whole run.
std::mutex handler_mutex;
std::function<void(const StopSignal&)> post_stop;  // guarded by handler_mutex; empty: none lives
HANDLE finished = nullptr;                          // set once the StopSignals is gone

BOOL WINAPI on_console_event(DWORD event) {
  StopSignal signal;
  if (!stop_signal_of(event, &signal)) return FALSE;
  {
    std::lock_guard lock(handler_mutex);
    if (!post_stop) return FALSE;  // the system's default: the program ends
    post_stop(signal);
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // For the others the system ends the program as soon as this returns: it returns once the
  // window has finished, or the system's own time-out ends the program first.
  WaitForSingleObject(finished, INFINITE);
  return TRUE;
}

// Shared with the calls posted to the loop, which may run after the StopSignals is gone.
struct Delivery {
  std::function<void(const StopSignal&)> on_stop;
  bool live = true;  // touched only on the loop's thread
};

}  // namespace

struct StopSignals::Impl {
  std::shared_ptr<Delivery> delivery;
  std::string error;
};

StopSignals::StopSignals(EventLoop& loop, std::function<void(const StopSignal&)> on_stop)
    : impl_(std::make_unique<Impl>()) {
  impl_->delivery = std::make_shared<Delivery>(Delivery{std::move(on_stop)});
  {
    std::lock_guard lock(handler_mutex);
    if (!finished) finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(finished);
    // EventLoop::post is safe from any thread.
    post_stop = [&loop, delivery = impl_->delivery](const StopSignal& signal) {
      loop.post([delivery, signal] {
        if (delivery->live) delivery->on_stop(signal);
      });
    };
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
  impl_->delivery->live = false;
  {
    std::lock_guard lock(handler_mutex);
    post_stop = nullptr;
  }
  SetConsoleCtrlHandler(on_console_event, FALSE);
  SetEvent(finished);
}

const std::string& StopSignals::error() const { return impl_->error; }

}  // namespace platform
