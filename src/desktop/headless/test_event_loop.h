#pragma once
// An event loop whose time moves only when its owner says: the headless desktop's loop for the
// tests of the window logic and its layers, on every system. It lives beside the headless
// dialogs because it is their desktop's other half, and because it needs no toolkit, so the same
// tests build for Windows and run under Wine.
//
// Everything runs on the thread that made the loop, when the owner asks: run_pending() runs the
// posted calls, the socket events and the calls other threads wait in (MessageWindow::send and
// call), in the order they came; advance() moves the clock, firing each timer at its time in
// order and running what is pending after each. platform::tick_ms() and local_time() follow the
// loop's clock while it exists, and clock() is the WaitClock for worker threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/call_queue.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/peer_owner.h"

namespace platform {

// A clock that stands still until advanced. Worker threads wait on it as on the steady clock; a
// wait ends when it is notified, when the clock reaches its deadline, or early (the caller looks
// again, as with any condition variable). With
// jump_to_deadlines on, a wait moves the clock to its deadline at once instead: pauses are
// counted, not slept.
class ManualClock : public WaitClock {
public:
  ManualClock();
  time_point now() const override;
  void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, time_point deadline) override;

  // Moves the clock to time (never back) and wakes every wait that is due.
  void advance_to(time_point time);
  void advance(std::chrono::nanoseconds by) { advance_to(now() + by); }
  void jump_to_deadlines(bool on) { jump_ = on; }
  // Blocks the caller until at least count threads wait on this clock (no time-out: a test
  // that never gets there is ended by its runner).
  void await_waiting(size_t count) const;
  // How many threads wait on this clock now.
  size_t waiting() const;
  // The nearest deadline a thread waits for now, if any waits.
  std::optional<time_point> next_deadline() const;
  // The time elapsed since the clock was made.
  std::chrono::nanoseconds elapsed() const { return now() - start_; }

private:
  const time_point start_;
  std::atomic<time_point::rep> now_;
  std::atomic<bool> jump_{false};
  mutable std::mutex mutex_;  // guards deadlines_
  mutable std::condition_variable waiters_changed_;
  std::multiset<time_point> deadlines_;  // of the threads inside wait_until
};

class TestEventLoop;

// The test's end of one in-memory connection: what a debugger or another peer does.
class TestPeer {
public:
  // Sends bytes to the loop's end (a read event follows there).
  void send(const std::vector<uint8_t>& bytes);
  void send(std::string_view text) { send(std::vector<uint8_t>(text.begin(), text.end())); }
  // Takes what the loop's end has sent and this peer not read yet.
  std::vector<uint8_t> read();
  // Takes at most max bytes of it.
  std::vector<uint8_t> read(size_t max);
  // Holds at most bytes of unread input; beyond it the loop's sends stay unsent until read()
  // (then a write event follows), as the system's buffers do.
  void set_window(size_t bytes);
  void close();  // an orderly close: a close event without error
  void reset();  // a close event with SOCKET_ERROR_RESET
  // The loop's end closed the connection.
  bool closed_by_loop() const;
  bool accepted() const;

private:
  friend class TestEventLoop;
  friend class TestTcpSockets;
  TestPeer(TestEventLoop& loop, size_t connection) : loop_(&loop), connection_(connection) {}
  TestEventLoop* loop_;
  size_t connection_;
};

class TestEventLoop : public EventLoop {
public:
  TestEventLoop();
  ~TestEventLoop() override;

  std::unique_ptr<OwnedMessageWindow> create_message_window(MessageHandler handler) override;
  std::unique_ptr<Timer> create_timer(std::function<void()> tick) override;
  std::unique_ptr<TcpSockets> create_sockets(SocketEventHandler handler) override;
  // Serves events until done(); the time-out counts on the loop's clock, which only the owner
  // (or another thread) advancing it moves.
  bool wait_serving_events(const std::function<bool()>& done, int timeout_ms) override;
  void post(std::function<void()> fn) override;
  WaitClock& wait_clock() override { return clock_; }

  // Runs everything pending, including what it posts in turn; true if anything ran.
  bool run_pending();
  // Moves the clock by `by`, firing every timer due on the way at its own time, in order.
  void advance(std::chrono::milliseconds by);
  // Serves events, waiting (in real time) for other threads' calls, until done().
  void run_until(const std::function<bool()>& done);

  ManualClock& clock() { return clock_; }
  // A connection to a port a TcpSockets of this loop listens on; the loop's end gets an accept
  // event. When nothing listens there the peer is refused: closed, never accepted. The peer
  // comes from 127.0.0.1 and belongs to `owner` (this user's unless the test says otherwise).
  TestPeer connect(uint16_t port, PeerOwner owner = PeerOwner::Us);

private:
  friend class TestPeer;
  friend class TestTcpSockets;
  friend class TestTimer;
  friend class TestMessageWindow;
  struct Connection;
  struct TimerEntry;
  bool fire_next_timer(ManualClock::time_point until);

  ManualClock clock_;
  ScopedClock follows_;  // tick_ms() and local_time() read clock_
  std::thread::id owner_ = std::this_thread::get_id();

  std::mutex mutex_;  // guards posted_ and woken_
  std::condition_variable woken_changed_;
  std::deque<std::function<void()>> posted_;
  bool woken_ = false;

  std::vector<TimerEntry*> timers_;
  uint64_t timer_order_ = 0;
  std::map<uint16_t, class TestTcpSockets*> listeners_;
  std::vector<std::shared_ptr<Connection>> connections_;
  uint16_t next_port_ = 49152;
};

}  // namespace platform
