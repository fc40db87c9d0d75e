/*
 * Checks the event loop that stands in for the real one in tests, with time that moves only on
 * request and sockets held in memory. Timers and waits are driven by advancing the manual clock,
 * and queued work runs when the test runs the loop. Worker threads send, call or wait while the
 * main thread serves them, which shows what blocks, what is released and on which thread handlers
 * run. The socket test plays the remote side through a peer object and collects events after
 * running the loop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "desktop/headless/test_event_loop.h"

namespace {
using namespace platform;
using namespace std::chrono_literals;

TEST(TestEventLoop, TimersFireInOrderAtTheirOwnTimesAndTicksFollowTheClock) {
  TestEventLoop loop;
  std::vector<std::pair<char, uint32_t>> fired;  // timer, tick_ms() as it fired
  // Times are taken relative to this value, so the test does not depend on where the tick count
  // begins.
  const uint32_t start = tick_ms();
  auto a = loop.create_timer([&] { fired.emplace_back('a', tick_ms() - start); });
  auto b = loop.create_timer([&] { fired.emplace_back('b', tick_ms() - start); });
  a->start(100);
  b->start(250);
  // One millisecond short of the first deadline nothing may fire. The next step of 401 ms brings
  // the total to 500 and passes seven firings in a single call, which must still come one by one,
  // with the clock standing at the time of each.
  loop.advance(99ms);
  EXPECT_TRUE(fired.empty());
  loop.advance(401ms);
  // Both timers are due at 500. There b goes before a: it last fired at 250, a at 400.
  const std::vector<std::pair<char, uint32_t>> expected{{'a', 100}, {'a', 200}, {'b', 250}, {'a', 300},
                                                         {'a', 400}, {'b', 500}, {'a', 500}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(tick_ms() - start, 500u);
  // With b stopped and destroyed, the next 100 ms bring only a's firing at 600.
  b->stop();
  b.reset();
  fired.clear();
  loop.advance(100ms);
  EXPECT_EQ(fired, (std::vector<std::pair<char, uint32_t>>{{'a', 600}}));
}

TEST(TestEventLoop, PostsAndOtherThreadsSendsRunInOrderOnlyWhenTheLoopRuns) {
  TestEventLoop loop;
  std::vector<std::string> ran;
  auto window = loop.create_message_window([&](unsigned msg, uintptr_t, intptr_t) -> intptr_t {
    ran.push_back("msg " + std::to_string(msg));
    return msg * 2;
  });
  const auto owner = std::this_thread::get_id();
  loop.post([&] { ran.push_back("posted"); });
  window->post(7);
  // The posted call and message 7 are already queued, but a send from the owning thread runs the
  // handler directly and overtakes them. The handler answers twice the number, here 6.
  EXPECT_EQ(window->send(3), 6) << "the owner's own send runs at once";
  EXPECT_EQ(ran, std::vector<std::string>{"msg 3"});

  intptr_t answer = 0;
  std::thread::id handler_thread;
  std::thread worker([&] {
    // From another thread, send() blocks until the loop has run the handler, so the call after it
    // is queued later. That fixes the order and makes the last call the sign that all is done.
    answer = window->send(5);
    window->call([&] { handler_thread = std::this_thread::get_id(); });
  });
  // A default thread id stands for "not run yet". The loop writes the value on this same thread,
  // so the condition can read it without a lock; answer, written by the worker, is read after the
  // join.
  loop.run_until([&] { return handler_thread != std::thread::id(); });
  worker.join();
  EXPECT_EQ(answer, 10);
  EXPECT_EQ(handler_thread, owner);
  EXPECT_EQ(ran, (std::vector<std::string>{"msg 3", "posted", "msg 7", "msg 5"}));

  // A closed window runs nothing more and releases a caller waiting in it.
  std::atomic<bool> released{false};
  bool ran_after_close = true;
  std::thread late([&] {
    ran_after_close = window->call([] {});
    released = true;
  });
  // The main thread does not run the loop here, so the call can end only through close(). Closing
  // is repeated until the worker reports back, whether it was already waiting or had not yet
  // reached the call.
  while (!released) {
    window->close();
    std::this_thread::yield();
  }
  late.join();
  EXPECT_FALSE(ran_after_close);
  // An open window would answer 18; a closed one answers 0 without running the handler.
  EXPECT_EQ(window->send(9), 0);
}

TEST(TestEventLoop, AWorkerWaitsOnTheClockUntilTheTestMovesIt) {
  TestEventLoop loop;
  ManualClock& clock = loop.clock();
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> woke{false};
  const auto deadline = clock.now() + 10s;
  std::thread worker([&] {
    // The wait sits in a loop because it may return before the deadline. The clock, not the
    // wake-up, decides when the worker is finished.
    std::unique_lock lock(mutex);
    while (clock.now() < deadline) clock.wait_until(changed, lock, deadline);
    woke = true;
  });
  // Moving the clock before the worker waits would let it pass without sleeping, so the test first
  // makes sure that one thread is waiting. The two steps, 9999 ms and 1 ms, then add up to exactly
  // the 10 s deadline.
  clock.await_waiting(1);
  clock.advance(9999ms);
  EXPECT_FALSE(woke);  // may be looking again, but cannot pass the deadline
  clock.advance(1ms);
  worker.join();
  EXPECT_TRUE(woke);

  // With jump_to_deadlines, a wait is counted on the clock and costs no real time.
  clock.jump_to_deadlines(true);
  const auto before = clock.now();
  std::unique_lock lock(mutex);
  // Each wait moves the clock on to its own deadline, so 32 waits of 10 ms add up to 320 ms.
  for (int piece = 0; piece < 32; ++piece) clock.wait_until(changed, lock, clock.now() + 10ms);
  EXPECT_EQ(clock.now() - before, 320ms);
}

struct SocketEvents {
  std::vector<std::tuple<SocketId, int, int>> seen;
  SocketEventHandler handler() {
    // The handler keeps a pointer to this object, which must therefore outlive the sockets that
    // call it.
    return [this](SocketId socket, int event, int error) { seen.emplace_back(socket, event, error); };
  }
  // Returns what was seen and leaves the list empty, so the next comparison covers new events
  // only.
  std::vector<std::tuple<SocketId, int, int>> take() { return std::exchange(seen, {}); }
};

TEST(TestEventLoop, SocketsAreInMemoryPairsThePeerDrives) {
  TestEventLoop loop;
  SocketEvents events;
  auto sockets = loop.create_sockets(events.handler());
  ASSERT_TRUE(sockets->listen("127.0.0.1", 0, 5));
  const uint16_t port = sockets->listen_port();
  ASSERT_NE(port, 0);

  auto other = loop.create_sockets([](SocketId, int, int) {});
  // Ports are shared by all socket sets of one loop, so a second set cannot listen on this one. A
  // host name is not looked up: "localhost" counts as an invalid address.
  EXPECT_FALSE(other->listen("127.0.0.1", port, 5));
  EXPECT_EQ(other->listen_error(), ListenError::AddressInUse);
  EXPECT_FALSE(other->listen("localhost", 0, 5));
  EXPECT_EQ(other->listen_error(), ListenError::InvalidAddress);

  TestPeer peer = loop.connect(port);
  peer.send("hello");  // before the accept: the read event follows it
  loop.run_pending();
  ASSERT_EQ(events.seen.size(), 1u);
  const SocketId listener = std::get<0>(events.seen[0]);
  EXPECT_EQ(std::get<1>(events.take()[0]), FD_ACCEPT);
  const SocketId socket = sockets->accept(listener);
  ASSERT_NE(socket, 0u);
  // One connection was pending and has been taken, so a second accept returns 0, which is not a
  // valid socket id.
  EXPECT_EQ(sockets->accept(listener), 0u);
  loop.run_pending();
  EXPECT_EQ(events.take(), (std::vector<std::tuple<SocketId, int, int>>{{socket, FD_READ, 0}}));

  uint8_t buffer[3];
  // The buffer holds 3 bytes of "hello", so two reads are needed, 3 bytes and then 2. Because
  // bytes remain after the first, the loop reports a read event again.
  EXPECT_EQ(sockets->receive(socket, buffer, sizeof buffer), 3);
  loop.run_pending();
  EXPECT_EQ(events.take(), (std::vector<std::tuple<SocketId, int, int>>{{socket, FD_READ, 0}})) << "bytes remain";
  EXPECT_EQ(sockets->receive(socket, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, buffer + 2), "lo");

  // A peer that reads slowly: what does not fit its window stays unsent until it reads.
  peer.set_window(4);
  const uint8_t answer[] = {1, 2, 3, 4, 5, 6};
  sockets->send(socket, answer, sizeof answer);
  // The window takes 4 of the 6 bytes and 2 stay queued. Reading makes room, so read() returns all
  // 6 and the queue empties; the write event then tells the sender that it may go on.
  EXPECT_EQ(sockets->unsent(socket), 2u);
  EXPECT_EQ(peer.read(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(sockets->unsent(socket), 0u);
  loop.run_pending();
  EXPECT_EQ(events.take(), (std::vector<std::tuple<SocketId, int, int>>{{socket, FD_WRITE, 0}}));

  TestPeer second = loop.connect(port);
  loop.run_pending();
  const SocketId socket2 = sockets->accept(listener);
  events.take();
  // An orderly close and a reset both arrive as FD_CLOSE. Only the error value tells them apart, 0
  // for the first and SOCKET_ERROR_RESET for the second.
  peer.close();
  second.reset();
  loop.run_pending();
  EXPECT_EQ(events.take(), (std::vector<std::tuple<SocketId, int, int>>{{socket, FD_CLOSE, 0},
                                                                        {socket2, FD_CLOSE, SOCKET_ERROR_RESET}}));
  sockets->close(socket);
  EXPECT_TRUE(peer.closed_by_loop());
  EXPECT_EQ(sockets->receive(socket, buffer, sizeof buffer), -1);

  // Nothing listens on the next port, so the connection is refused and the peer sees itself closed
  // at once.
  TestPeer refused = loop.connect(uint16_t(port + 1));
  EXPECT_FALSE(refused.accepted());
  EXPECT_TRUE(refused.closed_by_loop());
}

TEST(TestEventLoop, WaitServingEventsServesOtherThreadsUntilDoneAndTimesOutOnTheClock) {
  TestEventLoop loop;
  auto window = loop.create_message_window([](unsigned, uintptr_t, intptr_t) -> intptr_t { return 0; });
  std::atomic<bool> done{false};
  std::thread worker([&] {
    window->send(1);  // would deadlock a wait that served nothing
    done = true;
  });
  // The worker's send can finish only if the wait serves it. Nobody moves the clock during this
  // wait, so the timeout of 100 cannot end it early.
  EXPECT_TRUE(loop.wait_serving_events([&] { return done.load(); }, 100));
  worker.join();

  // Only the clock ends a wait for what never comes; here another thread moves it.
  std::atomic<bool> returned{false};
  std::thread mover([&] {
    while (!returned) {
      // Steps of 50 ms reach the 100 ms timeout after a few turns. The thread goes on until the
      // wait has returned, so it does not matter which of the two starts first.
      loop.clock().advance(50ms);
      std::this_thread::yield();
    }
  });
  EXPECT_FALSE(loop.wait_serving_events([] { return false; }, 100));
  returned = true;
  mover.join();
}

}  // namespace
