#pragma once
// The calls other threads hand to one owner thread and wait for: the part of a message window's
// synchronous send that every event loop shares. The owner serves the queue from its loop and
// its waits; closing it releases every caller.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

class CallQueue {
public:
  // Queues fn, calls wake() so that the owner comes to serve the queue, and waits until fn has
  // run or the queue has closed. True when fn ran. Never from the owner's thread.
  bool call_and_wait(const std::function<void()>& fn, const std::function<void()>& wake);
  // Runs the calls queued now and those queued while they run (owner's thread). True if any ran.
  bool drain();
  // From now on nothing runs: waiting callers are released with false, later calls refused.
  void close();
  bool closed() const;
  bool empty() const;

private:
  struct Task {
    const std::function<void()>* fn;
    bool finished = false;  // ran, or was dropped
    bool ran = false;
  };
  mutable std::mutex mutex_;  // guards queue_, closed_ and each task's flags
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool closed_ = false;
};

}  // namespace platform
