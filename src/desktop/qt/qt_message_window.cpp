/*
 * Runs a handler on the window's owner thread, whichever thread asks. Synchronous requests go
 * through call, directly or by way of calls_, while posted messages travel as queued Qt events;
 * both stop once calls_ is closed.
 */
#include "desktop/qt/qt_message_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

namespace platform {

QtMessageWindow::QtMessageWindow(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {}

QtMessageWindow::~QtMessageWindow() { close(); }

bool QtMessageWindow::on_owner_thread() const { return QThread::currentThread() == thread(); }

bool QtMessageWindow::closed() const { return calls_.closed(); }

intptr_t QtMessageWindow::send(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  intptr_t result = 0;
  // If the window is closed, the handler does not run and result stays 0.
  call([&] { result = handler_(msg, wparam, lparam); });
  return result;
}

void QtMessageWindow::post(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  if (closed()) return;
  QMetaObject::invokeMethod(this, [this, msg, wparam, lparam] {
    // Checked again because close may come between posting and delivery.
    if (!closed()) handler_(msg, wparam, lparam);
  }, Qt::QueuedConnection);
}

bool QtMessageWindow::call(const std::function<void()>& fn) {
  // The owner runs fn directly, since waiting for its own queue would block the thread that drains
  // it.
  if (on_owner_thread()) {
    if (closed()) return false;
    fn();
    return true;
  }
  return calls_.call_and_wait(fn, [this] { QMetaObject::invokeMethod(this, [this] { calls_.drain(); }, Qt::QueuedConnection); });
}

void QtMessageWindow::close() { calls_.close(); }

bool wait_serving_events(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // With timeout_ms 0, an unmet condition returns here before any event is served.
    if (timer.elapsed() >= timeout_ms) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!done()) QThread::usleep(500);
  }
  return true;
}

}  // namespace platform
