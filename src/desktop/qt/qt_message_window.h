#pragma once
// MessageWindow over Qt: the handler runs on the thread that owns this object (the
// user-interface thread). Other threads queue their calls and wait; the owner serves the queue
// from its event loop, also inside nested loops (message boxes, pumping waits).

#include <QObject>

#include "platform/call_queue.h"
#include "platform/desktop.h"

namespace platform {

class QtMessageWindow : public QObject, public OwnedMessageWindow {
  Q_OBJECT
public:
  using Handler = std::function<intptr_t(unsigned msg, uintptr_t wparam, intptr_t lparam)>;

  explicit QtMessageWindow(Handler handler, QObject* parent = nullptr);
  ~QtMessageWindow() override;

  intptr_t send(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) override;
  void post(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) override;
  bool call(const std::function<void()>& fn) override;

  // From now on nothing runs: queued calls are dropped and their callers released. Called by
  // the window when it closes, before it stops its workers.
  void close() override;
  bool closed() const;

private:
  bool on_owner_thread() const;

  Handler handler_;
  CallQueue calls_;
};

// Waits until done() is true or timeout_ms pass, serving the user-interface thread's events
// (and so every queued call) meanwhile. Returns done().
bool wait_serving_events(const std::function<bool()>& done, int timeout_ms);

}  // namespace platform
