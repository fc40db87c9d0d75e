/*
 * Runs work on the thread that owns the window object, whichever thread asks. Posted messages
 * travel through Qt's event queue; a synchronous call from another thread waits in queue_ until
 * the owner's event loop runs drain, which executes it and wakes the caller. Closing discards
 * waiting calls, so callers are released either by a served event loop or by close.
 */
#include "platform/qt/qt_message_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

namespace platform {

QtMessageWindow::QtMessageWindow(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

QtMessageWindow::~QtMessageWindow() { close(); }

bool QtMessageWindow::on_owner_thread() const { return QThread::currentThread() == thread(); }

bool QtMessageWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

intptr_t QtMessageWindow::send(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  intptr_t result = 0;
  // When the window is closed the handler is not run and the result stays 0.
  call([&] { result = handler_(msg, wparam, lparam); });
  return result;
}

void QtMessageWindow::post(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  if (closed()) return;
  QMetaObject::invokeMethod(this, [this, msg, wparam, lparam] {
    // Checked again on delivery, since the window may close after the event was queued.
    if (!closed()) handler_(msg, wparam, lparam);
  }, Qt::QueuedConnection);
}

bool QtMessageWindow::call(const std::function<void()>& fn) {
  if (on_owner_thread()) {
    if (closed()) return false;
    fn();
    return true;
  }
  auto task = std::make_shared<Task>();
  task->fn = fn;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(task);
  }
  QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return task->finished; });
  return task->ran;
}

void QtMessageWindow::drain() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || closed_) return;
      task = queue_.front();
      queue_.pop_front();
    }
    // Runs unlocked: fn may come back to closed() or call(), which take the same non-recursive
    // mutex.
    task->fn();
    {
      std::lock_guard lock(mutex_);
      task->finished = true;
      task->ran = true;
    }
    finished_.notify_all();
  }
}

void QtMessageWindow::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Finished without ran makes the waiting call return false.
    for (auto& task : queue_) task->finished = true;
    queue_.clear();
  }
  finished_.notify_all();
}

bool wait_serving_events(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() >= timeout_ms) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!done()) QThread::usleep(500);
  }
  return true;
}

}  // namespace platform
