/*
 * Simulates time, timers, message windows and TCP connections in memory, so window logic can run
 * without a system queue or a network. Socket events, posted messages and calls from other threads
 * all enter one queue through post() and come out in run_pending(), while timers sit in a list
 * that advance() searches against the manual clock. A connection is a shared record of byte queues
 * that both ends edit directly; the loop's end learns of changes by events. Timers, windows and
 * sockets keep a reference to the loop, so it must outlive them.
 */
#include "desktop/headless/test_event_loop.h"

#include <algorithm>
#include <limits>

namespace platform {

using namespace std::chrono_literals;

// How often a thread waiting on the manual clock, or the loop waiting for another thread, looks
// again: the clock moves and done() turns true without a notification.
constexpr auto LOOK_AGAIN = 1ms;

ManualClock::ManualClock() : start_(time_point{} + 1h), now_(start_.time_since_epoch().count()) {}

ManualClock::time_point ManualClock::now() const { return time_point(time_point::duration(now_.load())); }

// Moves forward by compare-and-swap: a failed exchange reloads current, so when another thread has
// already gone past wanted the loop ends and the later time stays. Nobody is notified here;
// waiting threads notice at their next look.
void ManualClock::advance_to(time_point time) {
  auto current = now_.load();
  const auto wanted = time.time_since_epoch().count();
  while (current < wanted && !now_.compare_exchange_weak(current, wanted)) {
  }
}

void ManualClock::wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, time_point deadline) {
  // Jump mode returns without entering deadlines_, so such a wait is not counted by waiting() or
  // await_waiting().
  if (jump_) {
    advance_to(deadline);
    return;
  }
  std::multiset<time_point>::iterator entry;
  {
    std::lock_guard guard(mutex_);
    // A multiset keeps two threads with the same deadline apart, and the iterator lets a thread
    // remove just its own entry below.
    entry = deadlines_.insert(deadline);
  }
  waiters_changed_.notify_all();
  // One look only: a notification while the caller held the lock between looks would be lost,
  // so the caller looks at what it waits for again, as its contract says.
  if (now() < deadline) changed.wait_for(lock, LOOK_AGAIN);
  std::lock_guard guard(mutex_);
  deadlines_.erase(entry);
}

size_t ManualClock::waiting() const {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

std::optional<ManualClock::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

void ManualClock::await_waiting(size_t count) const {
  std::unique_lock lock(mutex_);
  // The insertion in wait_until notifies and the removal does not, which is enough: a removal
  // cannot bring the count up to the goal.
  waiters_changed_.wait(lock, [&] { return deadlines_.size() >= count; });
}

// ---- Timers ----

struct TestEventLoop::TimerEntry {
  std::function<void()> tick;
  bool running = false;
  std::chrono::milliseconds period{0};
  ManualClock::time_point due;
  uint64_t order = 0;  // timers due at the same time fire in the order they were started
};

// Registers the address of its own entry with the loop, so the entry must stay where it is until
// the destructor takes it out of the list.
class TestTimer : public Timer {
public:
  TestTimer(TestEventLoop& loop, std::function<void()> tick) : loop_(loop) {
    entry_.tick = std::move(tick);
    loop_.timers_.push_back(&entry_);
  }
  ~TestTimer() override { std::erase(loop_.timers_, &entry_); }
  void start(int period_ms) override {
    // At least 1 ms: with a period of 0 the due time would never move past the target and
    // advance() would fire this timer for ever. Starting a running timer sets a new due time,
    // counted from now.
    entry_.period = std::chrono::milliseconds(std::max(period_ms, 1));
    entry_.due = loop_.clock_.now() + entry_.period;
    entry_.order = loop_.timer_order_++;
    entry_.running = true;
  }
  void stop() override { entry_.running = false; }
  bool running() const override { return entry_.running; }

private:
  TestEventLoop& loop_;
  TestEventLoop::TimerEntry entry_;
};

// Fires the earliest timer due by until, ties going to the lower order. With A every 10 ms started
// just before B every 15 ms, advance(30) gives A at 10, B at 15, A at 20, then at 30 B before A,
// because a firing takes a new order number and A's is the later one.
bool TestEventLoop::fire_next_timer(ManualClock::time_point until) {
  TimerEntry* next = nullptr;
  for (TimerEntry* timer : timers_)
    if (timer->running && timer->due <= until &&
        (!next || timer->due < next->due || (timer->due == next->due && timer->order < next->order)))
      next = timer;
  if (!next) return false;
  clock_.advance_to(next->due);
  // Rearmed before the tick runs, so a stop() or start() made inside the tick has the last word.
  // The next due time counts from the planned one, not from the clock, so periods do not drift.
  next->due += next->period;
  next->order = timer_order_++;
  const auto tick = next->tick;  // the tick may destroy its timer
  tick();
  return true;
}

// ---- Message windows ----

class TestMessageWindow : public OwnedMessageWindow {
public:
  TestMessageWindow(TestEventLoop& loop, EventLoop::MessageHandler handler)
      : loop_(loop), shared_(std::make_shared<Shared>(std::move(handler))) {}
  ~TestMessageWindow() override { close(); }
  intptr_t send(unsigned msg, uintptr_t wparam, intptr_t lparam) override {
    intptr_t result = 0;
    call([&] { result = shared_->handler(msg, wparam, lparam); });
    return result;
  }
  void post(unsigned msg, uintptr_t wparam, intptr_t lparam) override {
    if (shared_->calls.closed()) return;
    loop_.post([weak = std::weak_ptr<Shared>(shared_), msg, wparam, lparam] {
      // The lock keeps the handler alive while it runs, even if it destroys its window; a message
      // still queued when the window closes is dropped.
      if (auto shared = weak.lock(); shared && !shared->calls.closed()) shared->handler(msg, wparam, lparam);
    });
  }
  bool call(const std::function<void()>& fn) override {
    // On the loop's own thread the function runs at once: waiting for the queue here would block
    // the thread that has to serve it.
    if (std::this_thread::get_id() == loop_.owner_) {
      if (shared_->calls.closed()) return false;
      fn();
      return true;
    }
    // Served in turn with the posted calls, as a system queue would.
    return shared_->calls.call_and_wait(fn, [this, weak = std::weak_ptr<Shared>(shared_)] {
      loop_.post([weak] {
        if (auto shared = weak.lock()) shared->calls.drain();
      });
    });
  }
  void close() override { shared_->calls.close(); }

private:
  // Held apart from the window by a shared_ptr, so queued functions can keep a weak_ptr and find
  // out that the window is gone.
  struct Shared {
    explicit Shared(EventLoop::MessageHandler h) : handler(std::move(h)) {}
    EventLoop::MessageHandler handler;
    CallQueue calls;
  };
  TestEventLoop& loop_;
  std::shared_ptr<Shared> shared_;
};

// ---- Sockets ----

struct TestEventLoop::Connection {
  class TestTcpSockets* sockets = nullptr;  // the loop's end; null once it closed
  SocketId id = 0;
  Peer peer;
  bool accepted = false;
  bool peer_closed = false;
  int close_error = 0;
  // Bytes from the peer wait in to_loop; bytes for it wait in to_peer up to window, and the rest
  // in unsent.
  std::deque<uint8_t> to_loop, to_peer, unsent;
  size_t window = std::numeric_limits<size_t>::max();
};

class TestTcpSockets : public TcpSockets {
public:
  TestTcpSockets(TestEventLoop& loop, SocketEventHandler handler)
      : loop_(loop), handler_(std::make_shared<SocketEventHandler>(std::move(handler))) {}
  // The loop's list keeps the connections alive after this object, so their back pointers are
  // cleared; the peers then see closed_by_loop() and raise no more events.
  ~TestTcpSockets() override {
    if (port_) loop_.listeners_.erase(port_);
    for (auto& [id, connection] : open_) connection->sockets = nullptr;
    for (auto& connection : pending_) connection->sockets = nullptr;
  }

  bool listen(std::string_view address, uint16_t port, int) override {
    error_ = ListenError::None;
    text_.clear();
    if (!is_ip_address(address)) {
      error_ = ListenError::InvalidAddress;
      text_ = "not an IP address: " + std::string(address);
      return false;
    }
    // Port 0 asks for a free one: the search starts at next_port_ and skips ports already listened
    // on, so with 49152 taken and 49153 free the result is 49153. The check below goes by port
    // alone, whatever the address.
    if (port == 0)
      while (loop_.listeners_.count(loop_.next_port_)) ++loop_.next_port_;
    if (port == 0) port = loop_.next_port_++;
    if (loop_.listeners_.count(port)) {
      error_ = ListenError::AddressInUse;
      text_ = "The bound address is already in use";
      return false;
    }
    port_ = port;
    listener_ = next_id_++;
    loop_.listeners_[port] = this;
    return true;
  }
  ListenError listen_error() const override { return error_; }
  std::string listen_error_text() const override { return text_; }
  uint16_t listen_port() const override { return port_; }

  SocketId accept(SocketId listener) override {
    // 0 stands for no connection, which is unambiguous because ids start at 1.
    if (listener != listener_ || pending_.empty()) return 0;
    auto connection = pending_.front();
    pending_.pop_front();
    connection->accepted = true;
    connection->id = next_id_++;
    open_[connection->id] = connection;
    // What the peer did before being accepted raised no event then, so it is announced now, data
    // ahead of the close.
    if (!connection->to_loop.empty()) event(connection->id, FD_READ, 0);
    if (connection->peer_closed) event(connection->id, FD_CLOSE, connection->close_error);
    return connection->id;
  }
  Peer peer(SocketId socket) const override {
    auto it = open_.find(socket);
    return it == open_.end() ? Peer{} : it->second->peer;
  }
  // Returns -1 for a socket that is not open and 0 when no bytes are there. Bytes left over raise
  // another read event: of 100 bytes with a capacity of 60, the first call takes 60 and posts an
  // event, the second takes 40 and posts none.
  long receive(SocketId socket, uint8_t* buffer, size_t capacity) override {
    auto it = open_.find(socket);
    if (it == open_.end()) return -1;
    auto& input = it->second->to_loop;
    const size_t n = std::min(capacity, input.size());
    std::copy_n(input.begin(), n, buffer);
    input.erase(input.begin(), input.begin() + long(n));
    if (!input.empty()) event(socket, FD_READ, 0);
    return long(n);
  }
  void send(SocketId socket, const uint8_t* bytes, size_t length) override {
    auto it = open_.find(socket);
    if (it == open_.end() || it->second->peer_closed) return;
    it->second->unsent.insert(it->second->unsent.end(), bytes, bytes + length);
    flow(*it->second);
  }
  size_t unsent(SocketId socket) const override {
    auto it = open_.find(socket);
    return it == open_.end() ? 0 : it->second->unsent.size();
  }
  void close(SocketId socket) override {
    auto it = open_.find(socket);
    if (it == open_.end()) return;
    // Clearing the pointer is how the peer sees the close; the record itself stays, so bytes
    // already in to_peer can still be read.
    it->second->sockets = nullptr;
    open_.erase(it);
  }

  // Moves unsent bytes into the peer's window; a write event once all have gone.
  void flow(TestEventLoop::Connection& connection) {
    while (!connection.unsent.empty() && connection.to_peer.size() < connection.window) {
      connection.to_peer.push_back(connection.unsent.front());
      connection.unsent.pop_front();
    }
  }
  // Posted rather than called, so the handler does not run inside the socket call that caused the
  // event. An event queued before close() still arrives, with an id that receive() no longer
  // knows.
  void event(SocketId socket, int kind, int error) {
    loop_.post([weak = std::weak_ptr<SocketEventHandler>(handler_), socket, kind, error] {
      if (auto handler = weak.lock()) (*handler)(socket, kind, error);
    });
  }
  void arrive(std::shared_ptr<TestEventLoop::Connection> connection) {
    pending_.push_back(std::move(connection));
    event(listener_, FD_ACCEPT, 0);
  }

private:
  TestEventLoop& loop_;
  std::shared_ptr<SocketEventHandler> handler_;
  ListenError error_ = ListenError::None;
  std::string text_;
  uint16_t port_ = 0;
  SocketId listener_ = 0;
  SocketId next_id_ = 1;
  std::deque<std::shared_ptr<TestEventLoop::Connection>> pending_;
  std::map<SocketId, std::shared_ptr<TestEventLoop::Connection>> open_;
};

TestPeer TestEventLoop::connect(uint16_t port, PeerOwner owner) {
  auto connection = std::make_shared<Connection>();
  // The peer's port follows the count of connections made: 50000 for the first, 50001 for the
  // second, and 50000 again after 10000 of them.
  connection->peer = {{"127.0.0.1", uint16_t(50000 + connections_.size() % 10000)}, owner};
  connections_.push_back(connection);
  auto it = listeners_.find(port);
  if (it == listeners_.end()) {
    connection->peer_closed = true;  // refused
  } else {
    connection->sockets = it->second;
    it->second->arrive(connection);
  }
  // The peer holds an index, which stays good because connections_ only grows.
  return TestPeer(*this, connections_.size() - 1);
}

void TestPeer::send(const std::vector<uint8_t>& bytes) {
  auto& connection = *loop_->connections_[connection_];
  if (connection.peer_closed || !connection.sockets) return;
  connection.to_loop.insert(connection.to_loop.end(), bytes.begin(), bytes.end());
  // Before the accept there is no id to report, so accept() raises the event instead.
  if (connection.accepted) connection.sockets->event(connection.id, FD_READ, 0);
}

// Taking bytes makes room, so flow() refills to_peer and one read can return more than the window.
// With a window of 4 and 10 bytes sent, 4 wait in to_peer and 6 in unsent: read() takes 4, 4 and
// 2, and the write event is posted after the second take, when unsent runs empty.
std::vector<uint8_t> TestPeer::read(size_t max) {
  auto& connection = *loop_->connections_[connection_];
  std::vector<uint8_t> out;
  while (out.size() < max && !connection.to_peer.empty()) {
    const size_t n = std::min(max - out.size(), connection.to_peer.size());
    out.insert(out.end(), connection.to_peer.begin(), connection.to_peer.begin() + long(n));
    connection.to_peer.erase(connection.to_peer.begin(), connection.to_peer.begin() + long(n));
    const bool had_unsent = !connection.unsent.empty();
    if (connection.sockets) {
      connection.sockets->flow(connection);
      if (had_unsent && connection.unsent.empty()) connection.sockets->event(connection.id, FD_WRITE, 0);
    }
  }
  return out;
}

std::vector<uint8_t> TestPeer::read() { return read(std::numeric_limits<size_t>::max()); }

// Nothing moves here; the new limit counts from the next flow(), and bytes already in to_peer stay
// even if they exceed it.
void TestPeer::set_window(size_t bytes) { loop_->connections_[connection_]->window = bytes; }

void TestPeer::close() {
  auto& connection = *loop_->connections_[connection_];
  if (connection.peer_closed) return;
  connection.peer_closed = true;
  if (connection.sockets && connection.accepted) connection.sockets->event(connection.id, FD_CLOSE, 0);
}

void TestPeer::reset() {
  auto& connection = *loop_->connections_[connection_];
  if (connection.peer_closed) return;
  connection.peer_closed = true;
  // Kept for accept(), which reports it when the reset came first.
  connection.close_error = SOCKET_ERROR_RESET;
  // A reset discards what the loop has not read; close() leaves those bytes readable.
  connection.to_loop.clear();
  if (connection.sockets && connection.accepted) connection.sockets->event(connection.id, FD_CLOSE, SOCKET_ERROR_RESET);
}

// Also true for a refused peer, whose pointer was never set.
bool TestPeer::closed_by_loop() const { return !loop_->connections_[connection_]->sockets; }
bool TestPeer::accepted() const { return loop_->connections_[connection_]->accepted; }

// ---- The loop ----

TestEventLoop::TestEventLoop()
    : follows_(
          [this] {
            // The clock starts at one hour, so the first value is 3600000; the cast wraps after
            // 2^32 ms, about 49.7 days.
            return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count());
          },
          [this] {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.elapsed()).count();
            // Noon on the day the loop was made, plus the time it has run.
            const long long of_day = (12 * 3600 + seconds) % (24 * 3600);
            // After 3725 seconds of_day is 46925, which gives 13:02:05.
            return LocalTime{int(of_day / 3600), int(of_day / 60 % 60), int(of_day % 60)};
          }) {}

TestEventLoop::~TestEventLoop() = default;

std::unique_ptr<OwnedMessageWindow> TestEventLoop::create_message_window(MessageHandler handler) {
  return std::make_unique<TestMessageWindow>(*this, std::move(handler));
}

std::unique_ptr<Timer> TestEventLoop::create_timer(std::function<void()> tick) {
  return std::make_unique<TestTimer>(*this, std::move(tick));
}

std::unique_ptr<TcpSockets> TestEventLoop::create_sockets(SocketEventHandler handler) {
  return std::make_unique<TestTcpSockets>(*this, std::move(handler));
}

void TestEventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
    // Set under the mutex the waiting loops test it with, so a post that falls between their check
    // and their sleep is not missed.
    woken_ = true;
  }
  woken_changed_.notify_all();
}

// Takes one function at a time and runs it with the mutex free, so it may post more or call
// run_pending() itself. A function that always posts itself again would keep this from returning.
bool TestEventLoop::run_pending() {
  bool any = false;
  for (bool ran = true; ran;) {
    ran = false;
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (!posted_.empty()) {
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
    }
    if (fn) {
      fn();
      ran = true;
    }
    any = any || ran;
  }
  return any;
}

// Pending calls run first, so a timer they start counts from the old time. With one timer every 10
// ms, advance(25) fires it at 10 and 20 and the clock ends at 25, leaving the next tick due at 30.
void TestEventLoop::advance(std::chrono::milliseconds by) {
  const auto target = clock_.now() + by;
  run_pending();
  while (fire_next_timer(target)) run_pending();
  clock_.advance_to(target);
  run_pending();
}

// Fires no timers and leaves the clock alone, so a done() that depends on a tick needs an
// advance() from elsewhere. A woken_ left over from functions already run costs one extra pass.
void TestEventLoop::run_until(const std::function<bool()>& done) {
  for (;;) {
    run_pending();
    if (done()) return;
    std::unique_lock lock(mutex_);
    woken_changed_.wait_for(lock, LOOK_AGAIN, [&] { return woken_; });
    woken_ = false;
  }
}

bool TestEventLoop::wait_serving_events(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = clock_.now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    run_pending();
    if (done()) return true;
    // Asked once more at the deadline, since another thread may have made done() true after the
    // check above.
    if (clock_.now() >= deadline) return done();
    std::unique_lock lock(mutex_);
    woken_changed_.wait_for(lock, LOOK_AGAIN, [&] { return woken_; });
    woken_ = false;
  }
}

}  // namespace platform
