/*
 * Lends functions from other threads to an owner thread and blocks each caller until its task is
 * finished. Tasks run in queue order with the mutex released, so a running one may let others
 * queue more.
 */
#include "platform/call_queue.h"

namespace platform {

bool CallQueue::call_and_wait(const std::function<void()>& fn, const std::function<void()>& wake) {
  auto task = std::make_shared<Task>();
  task->fn = &fn;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(task);
  }
  if (wake) wake();
  std::unique_lock lock(mutex_);
  // The flag is tested before sleeping, so a task finished before this point is not missed.
  finished_.wait(lock, [&] { return task->finished; });
  return task->ran;
}

bool CallQueue::drain() {
  bool any = false;
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || closed_) return any;
      task = queue_.front();
      queue_.pop_front();
    }
    (*task->fn)();  // the caller waits, so its fn outlives this
    any = true;
    {
      std::lock_guard lock(mutex_);
      task->finished = true;
      task->ran = true;
    }
    finished_.notify_all();
  }
}

void CallQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // ran stays false, which is what the released callers return; a task already taken by drain
    // still completes.
    for (auto& task : queue_) task->finished = true;
    queue_.clear();
  }
  finished_.notify_all();
}

bool CallQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool CallQueue::empty() const {
  std::lock_guard lock(mutex_);
  return queue_.empty();
}

}  // namespace platform
