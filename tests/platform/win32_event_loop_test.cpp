// The Windows event loop services under Wine: message windows reached from other threads,
// their closing while a caller waits, queued calls, timers and Winsock sockets against a real
// client on the loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/win32/win32_desktop.h"
#include "desktop/win32/win32_event_loop.h"
#include "desktop/win32/win32_window.h"

// After the plain headers: Winsock defines FD_READ and the others as macros (same values).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace {
using namespace std::chrono_literals;
using Log = std::vector<std::string>;

struct Win32LoopTest : ::testing::Test {
  int argc = 0;
  platform::Win32Desktop desktop{argc, nullptr, false};
  platform::EventLoop& loop = desktop.loop();
  // The test runs on the loop's own thread, so a plain wait would stop the very events it waits
  // for. This one serves them until the condition holds or, by default, 5 seconds pass.
  bool wait_for(const std::function<bool()>& done, int ms = 5000) { return loop.wait_serving_events(done, ms); }
};

TEST_F(Win32LoopTest, SendFromAnotherThreadRunsOnTheWindowsThreadAndAnswers) {
  const DWORD ui = GetCurrentThreadId();
  std::vector<DWORD> threads;
  Log log;
  auto window = loop.create_message_window([&](unsigned msg, uintptr_t w, intptr_t l) -> intptr_t {
    threads.push_back(GetCurrentThreadId());
    log.push_back(std::to_string(msg) + ":" + std::to_string(w) + ":" + std::to_string(l));
    // The answer is the message number plus its first argument, so it proves that both arrived:
    // 0x500 + 2 and 0x501 + 1 both give 0x502.
    return intptr_t(msg + w);
  });
  EXPECT_EQ(window->send(0x500, 2, 3), 0x502) << "on the window's own thread: at once";

  std::atomic<intptr_t> answer{0};
  std::atomic<bool> called{false};
  std::thread worker([&] {
    answer = window->send(0x501, 1, -1);
    // The flag is set last, so once it is seen the answer has been stored too. The thread list
    // needs no lock as long as both callbacks run on the window's thread, which the loop below
    // checks.
    called = window->call([&] { threads.push_back(GetCurrentThreadId()); });
  });
  EXPECT_TRUE(wait_for([&] { return called.load(); }));
  worker.join();
  EXPECT_EQ(answer, 0x502);
  for (DWORD t : threads) EXPECT_EQ(t, ui);

  // Posted messages arrive in order, those in the system's own range too (WM_TIMER's number).
  log.clear();
  window->post(0x600, 1, 2);
  window->post(0x113, 3, 4);
  bool posted_call = false;
  // Queued behind the two messages, this call marks the point where they must already have been
  // delivered.
  loop.post([&] { posted_call = true; });
  EXPECT_TRUE(log.empty()) << "posted: not yet";
  EXPECT_TRUE(wait_for([&] { return posted_call; }));
  // The log is in decimal: 0x600 is 1536 and 0x113 is 275.
  EXPECT_EQ(log, (Log{"1536:1:2", "275:3:4"}));
}

TEST_F(Win32LoopTest, CloseReleasesACallerWaitingInSendAndNothingRunsAfterIt) {
  std::atomic<int> ran{0};
  // The handler would answer 1 and count itself, so the 0 expected from send() below can be told
  // apart from a served message.
  auto window = loop.create_message_window([&](unsigned, uintptr_t, intptr_t) -> intptr_t { return ++ran, 1; });
  std::atomic<bool> sending{false};
  auto result = std::async(std::launch::async, [&] {
    sending = true;
    return window->send(0x500);
  });
  while (!sending) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the worker is inside send; this thread serves nothing
  window->close();
  // The owner joins its workers next: the caller must already be free.
  const bool released = result.wait_for(0s) == std::future_status::ready;
  // When the check has failed, the loop is served so that the worker can finish; otherwise the
  // future's destructor would block for good.
  if (!released) wait_for([&] { return result.wait_for(0s) == std::future_status::ready; });  // no hang on failure
  ASSERT_TRUE(released) << "close returned with a caller still waiting";
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(ran, 0);

  window->post(0x500);
  EXPECT_FALSE(window->call([&] { ++ran; }));
  EXPECT_EQ(window->send(0x500), 0);
  auto late = std::async(std::launch::async, [&] { return window->send(0x500); });
  EXPECT_EQ(late.wait_for(2s), std::future_status::ready) << "a send after close returns without being served";
  // A condition that never holds keeps the loop serving for the full 50 ms, giving a leftover
  // message every chance to run before the count is checked.
  loop.wait_serving_events([] { return false; }, 50);
  EXPECT_EQ(ran, 0);
}

TEST_F(Win32LoopTest, QueuedCallsRunOnTheLoopsThreadInOrder) {
  const DWORD ui = GetCurrentThreadId();
  std::vector<int> order;
  std::thread worker([&] {
    // A call on the wrong thread records -1 in place of its number, so the single comparison below
    // checks both thread and order.
    for (int i = 0; i < 3; ++i) loop.post([&order, i, ui] { order.push_back(GetCurrentThreadId() == ui ? i : -1); });
  });
  // Joining before anything is served shows that post() does not wait for its call to run.
  worker.join();
  EXPECT_TRUE(wait_for([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(Win32LoopTest, ATimerTicksUntilStopped) {
  int ticks = 0;
  auto timer = loop.create_timer([&] { ++ticks; });
  EXPECT_FALSE(timer->running());
  timer->start(20);
  EXPECT_TRUE(timer->running());
  EXPECT_TRUE(wait_for([&] { return ticks >= 3; }));
  timer->stop();
  EXPECT_FALSE(timer->running());
  const int stopped_at = ticks;
  // Five periods of the stopped timer pass while events are served, so a tick still queued or a
  // timer still alive would raise the count.
  loop.wait_serving_events([] { return false; }, 100);
  EXPECT_EQ(ticks, stopped_at);
}

// A blocking Winsock client on the loopback.
struct Client {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The system completes a connection to a listening socket before the program accepts it, so this
  // blocking connect can run on the thread that later serves the accept event.
  explicit Client(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Client() { closesocket(s); }
  std::string read_exactly(size_t n) {
    std::string got;
    char buffer[65536];
    while (got.size() < n) {
      // It asks for no more than is still missing, so bytes beyond n stay in the socket. An error
      // or a closed connection ends the loop with a shorter result.
      const int r = recv(s, buffer, int(std::min(sizeof buffer, n - got.size())), 0);
      if (r <= 0) break;
      got.append(buffer, size_t(r));
    }
    return got;
  }
};

struct Win32SocketsTest : Win32LoopTest {
  // Declared before the sockets, because their callback writes here: the log is built first and
  // destroyed last.
  Log events;
  std::unique_ptr<platform::TcpSockets> sockets = loop.create_sockets([this](platform::SocketId s, int event, int error) {
    const char* name = event == FD_ACCEPT ? "accept" : event == FD_READ ? "read" : event == FD_WRITE ? "write" : "close";
    events.push_back(std::string(name) + " " + std::to_string(s) + " " + std::to_string(error));
  });
  bool seen(const std::string& event) {
    // The search covers the whole log, so an equal entry from earlier satisfies it at once. Clear
    // the log before waiting for a repeated event.
    return wait_for([&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
};

TEST_F(Win32SocketsTest, AConnectionsEventsArriveInOrderAndUnsentBytesAreFollowedByAWrite) {
  // Port 0 lets the system pick a free one, which listen_port() then reports.
  ASSERT_TRUE(sockets->listen("127.0.0.1", 0, 1)) << sockets->listen_error_text();
  ASSERT_NE(sockets->listen_port(), 0);
  Client client(sockets->listen_port());
  ASSERT_TRUE(seen("accept 1 0"));
  const platform::SocketId id = sockets->accept(1);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(sockets->accept(1), 0u) << "one connection pending, one taken";
  ASSERT_TRUE(seen("write 2 0")) << "a new connection can take bytes at once";

  send(client.s, "hello", 5, 0);
  ASSERT_TRUE(seen("read 2 0"));
  uint8_t buffer[16];
  // Taking 3 of the 5 bytes leaves "lo" behind, which must raise a second read event without the
  // client sending more.
  EXPECT_EQ(sockets->receive(id, buffer, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "hel");
  ASSERT_TRUE(wait_for([&] { return std::count(events.begin(), events.end(), "read 2 0") == 2; }))
      << "bytes remain: another read event";
  EXPECT_EQ(sockets->receive(id, buffer, sizeof buffer), 2);
  // Zero means that nothing is waiting for now, while -1 below stands for an unknown or closed
  // connection.
  EXPECT_EQ(sockets->receive(id, buffer, sizeof buffer), 0) << "nothing waiting";
  EXPECT_EQ(sockets->receive(99, buffer, sizeof buffer), -1);

  // More than the system takes at once while the client reads nothing.
  std::string block(16 << 20, '\0');
  // The second term shifts the pattern every 251 bytes, so lost or swapped pieces do not line up
  // with a simple repeat every 256.
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7 + i / 251);
  // "write 2 0" is already in the log from the new connection and would end the wait below too
  // early.
  events.clear();
  sockets->send(id, reinterpret_cast<const uint8_t*>(block.data()), block.size());
  ASSERT_GT(sockets->unsent(id), 0u);
  // One more byte behind the unsent ones must keep its place, so the client expects the block and
  // then "!".
  sockets->send(id, reinterpret_cast<const uint8_t*>("!"), 1);
  EXPECT_EQ(sockets->unsent(99), 0u);
  // The client reads on another thread because this one has to serve the loop for the queued bytes
  // to go out.
  auto received = std::async(std::launch::async, [&] { return client.read_exactly(block.size() + 1); });
  ASSERT_TRUE(seen("write 2 0")) << "the queued bytes went: a write event";
  EXPECT_EQ(sockets->unsent(id), 0u);
  // Compared inside EXPECT_TRUE so that a failure does not print 16 MiB of text.
  EXPECT_TRUE(received.get() == block + "!") << "every byte, in order";

  closesocket(client.s);
  // Keeps the destructor from closing the same socket number a second time.
  client.s = INVALID_SOCKET;
  ASSERT_TRUE(seen("close 2 0"));
  EXPECT_EQ(sockets->receive(id, buffer, sizeof buffer), -1);
  sockets->close(id);
  EXPECT_EQ(sockets->receive(id, buffer, sizeof buffer), -1);
}

TEST_F(Win32SocketsTest, ListenErrorsAreToldApart) {
  ASSERT_TRUE(sockets->listen("127.0.0.1", 0, 1));
  // The first listener stays open during the loop, which is what makes its port count as in use.
  const uint16_t taken = sockets->listen_port();
  const struct {
    const char* address;
    uint16_t port;
    platform::ListenError error;
  } cases[] = {
      {"localhost", 0, platform::ListenError::InvalidAddress},  // names are not addresses
      {"127.0.0.1", taken, platform::ListenError::AddressInUse},
      {"192.0.2.1", 0, platform::ListenError::AddressNotAvailable},  // not this machine's
  };
  for (const auto& c : cases) {
    // Each case gets its own sockets, so an error left by one cannot pass for the next one's.
    auto other = loop.create_sockets([](platform::SocketId, int, int) {});
    EXPECT_FALSE(other->listen(c.address, c.port, 1)) << c.address;
    EXPECT_EQ(other->listen_error(), c.error) << c.address;
    EXPECT_FALSE(other->listen_error_text().empty()) << c.address;
    EXPECT_EQ(other->listen_port(), 0) << c.address;
  }
  EXPECT_TRUE(sockets->listen("::1", 0, 1)) << "IPv6 loopback: " << sockets->listen_error_text();
}

}  // namespace
