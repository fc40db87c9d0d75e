#pragma once
// The user-interface thread as the layers see it: a call from the owner (the thread that made
// the window) runs at once; a call from another thread waits in a queue until the owner pumps
// it, as the real window's thread does in its event loop and its waits.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/message_window.h"

namespace test_support {

class UiWindow : public platform::MessageWindow {
public:
  using Handler = std::function<intptr_t(unsigned msg, uintptr_t wparam, intptr_t lparam)>;
  // handler answers send and post on the owner's thread; empty: they do nothing and give 0.
  explicit UiWindow(Handler handler = {}) : handler_(std::move(handler)) {}

  intptr_t send(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) override;
  void post(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) override;
  bool call(const std::function<void()>& fn) override;

  // Serves queued calls until done() or the time-out; returns done().
  bool pump_until(const std::function<bool()>& done, int timeout_ms);
  void pump_for(int ms) { pump_until([] { return false; }, ms); }
  // From now on nothing runs; waiting callers are released with false.
  void close();

private:
  struct Task {
    std::function<void()> fn;
    bool finished = false;
    bool ran = false;
  };
  void run_queued();

  Handler handler_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;  // guards queue_, closed_ and each task's flags
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool closed_ = false;
};

}  // namespace test_support
