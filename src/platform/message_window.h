#pragma once
// The way other threads reach the window: a synchronous send or call, and a post. The
// message numbers are the window's own (src/app).

#include <cstdint>
#include <functional>

namespace platform {

// A window that other threads talk to. Every call is safe from any thread.
class MessageWindow {
public:
  virtual ~MessageWindow() = default;

  // Runs the window's handler for msg and returns its result. On the window's own thread the
  // handler runs at once; from another thread the caller waits until the window's thread has
  // run it (that thread keeps serving such calls whenever it waits). Once the window has closed
  // nothing runs and the result is 0.
  virtual intptr_t send(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) = 0;

  // Queues msg for the window's thread and returns at once; dropped once the window has closed.
  virtual void post(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) = 0;

  // Runs fn on the window's thread and waits for it, as send does. False when the window has
  // closed and fn did not run.
  virtual bool call(const std::function<void()>& fn) = 0;
};

}  // namespace platform
