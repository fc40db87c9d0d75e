/*
 * A message window without a toolkit: other threads queue tasks, and the owner thread runs them in
 * order when it pumps. mutex_ guards the queue, the closed flag and the tasks' results, and
 * changed_ wakes both the pump and the callers waiting in call(). Closing releases those callers
 * and turns later work away.
 */
#include "ui_window.h"

#include <chrono>

namespace test_support {

intptr_t UiWindow::send(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  intptr_t result = 0;
  // Capturing by reference works because call() returns only after the task has run or been
  // dropped; the result stays 0 without a handler or after closing.
  call([&] {
    if (handler_) result = handler_(msg, wparam, lparam);
  });
  return result;
}

void UiWindow::post(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // Captures copies, since post() returns before the task runs.
  queue_.push_back(std::make_shared<Task>(Task{[=, this] {
    if (handler_) handler_(msg, wparam, lparam);
  }}));
  changed_.notify_all();
}

bool UiWindow::call(const std::function<void()>& fn) {
  // The owner thread runs fn directly: queued, it would wait for itself. The lock is released
  // first so that fn may post or call again.
  if (std::this_thread::get_id() == owner_) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
    }
    fn();
    return true;
  }
  auto task = std::make_shared<Task>(Task{fn});
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(task);
  changed_.notify_all();
  changed_.wait(lock, [&] { return task->finished; });
  // False when close() dropped the task before it ran.
  return task->ran;
}

bool UiWindow::pump_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    run_queued();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wakes at least every 5 ms, because done() may depend on something that never signals
    // changed_.
    changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

void UiWindow::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Finished without ran: waiting callers wake and return false.
  for (auto& task : queue_) task->finished = true;
  queue_.clear();
  changed_.notify_all();
}

void UiWindow::run_queued() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      task = queue_.front();
      queue_.pop_front();
    }
    // Runs without the lock, so the task can use the window and other threads can go on queueing.
    task->fn();
    std::lock_guard lock(mutex_);
    task->finished = task->ran = true;
    changed_.notify_all();
  }
}

}  // namespace test_support
