#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/reply_route.h"
#include "debug/debug_server.h"
#include "log/log_pane.h"
#include "programming/transfers.h"
#include "ui_window.h"

namespace {

class NoSockets : public debug::DebugSockets {
public:
  bool accept(debug::SocketId, debug::SocketId&) override { return false; }
  long receive(debug::SocketId, uint8_t*, size_t) override { return -1; }
  void send(debug::SocketId, const uint8_t*, size_t) override {}
  size_t unsent(debug::SocketId) const override { return 0; }
  void close(debug::SocketId) override {}
};

// A route between a debug server and a download that waits for ever on the emulator's first
// answer; the download was started by the debugger's program write.
class ReplyRouteTest : public ::testing::Test {
protected:
  ReplyRouteTest() {
    route.attach(server, transfers);
    window.log = &log;
    window.transfer_may_start = [](bool) {};
    window.progress = [](int) {};
    // The end goes through the route, as the window's does; what it owes and whether the
    // transfer still ran as it answered are recorded on the window's thread.
    window.finish = [this](const std::function<std::optional<int>()>& end) {
      route.finish_transfer([&] {
        const std::optional<int> answer = end();
        if (answer) download_replies.push_back(*answer);
        busy_at_end = transfers.busy();
        return answer;
      });
    };
  }
  void start_download() {
    programming::BurnJob job;
    job.requester = programming::Requester::debugger;
    ASSERT_TRUE(transfers.start_download(std::move(job), window));
  }
  void from_worker(const std::function<void()>& request) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      request();
      done = true;
    });
    EXPECT_TRUE(ui.pump_until([&] { return done.load(); }, 5000));
    worker.join();
  }
  // Asks from a worker thread, as the receiver does, while this thread serves the window.
  intptr_t request_from_worker(debug::ReplySource source, int value) {
    intptr_t result = -1;
    from_worker([&] { result = route.request_reply(source, value); });
    return result;
  }
  // Stops the download and serves the window until its end has run there.
  void stop_download() {
    transfers.request_stop();
    EXPECT_TRUE(ui.pump_until([&] { return !transfers.busy(); }, 5000));
    transfers.join();
  }

  test_support::UiWindow ui;
  ReplyRoute route{ui};
  NoSockets sockets;
  logging::TextLogPane log;
  debug::DebugServer server{sockets, route, log, {}};
  std::mutex stop_mutex;
  std::condition_variable stop_changed;
  programming::Transfers transfers{
      {[](const uint8_t*, int) { return 0; }, [](uint16_t, const uint8_t*, int) { return 0; },
       [](uint8_t, uint16_t, uint16_t, uint16_t) { return 0; }},
      {[](uint8_t) {},
       // The emulator never answers: the download waits until it is stopped.
       [this](uint8_t waiting, platform::WaitClock::time_point, const std::function<bool()>& ends) {
         std::unique_lock lock(stop_mutex);
         stop_changed.wait(lock, ends);
         return waiting;
       },
       [] {}, [] { return 0u; },
       [this] {
         { std::lock_guard lock(stop_mutex); }
         stop_changed.notify_all();
       }}};
  programming::TransferEvents window;
  std::vector<int> download_replies;  // what the download's end answers the debugger
  bool busy_at_end = true;
};

// The download's verification status is held by the running transfer and is the answer of its
// end, given once the transfer has ended; anything else leaves the end to answer 1 (no
// verification status).
TEST_F(ReplyRouteTest, TheDownloadsAnswerGoesOutAtItsEnd) {
  struct Case {
    const char* name;
    std::function<void(ReplyRoute&)> request;
    std::vector<int> download_answers;
  };
  const Case cases[] = {
      {"verified", [](ReplyRoute& r) { r.verification_status(debug::REPLY_ANSWERED); }, {debug::REPLY_ANSWERED}},
      {"verification failed", [](ReplyRoute& r) { r.verification_status(debug::REPLY_VERIFY_FAILED); },
       {debug::REPLY_VERIFY_FAILED}},
      {"emulator reply meanwhile",
       [](ReplyRoute& r) { EXPECT_EQ(r.request_reply(debug::FROM_EMULATOR, debug::REPLY_ANSWERED), 1); },
       {debug::REPLY_NO_VERIFY}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    download_replies.clear();
    busy_at_end = true;
    start_download();
    from_worker([&] { c.request(route); });
    stop_download();
    EXPECT_EQ(download_replies, c.download_answers);
    EXPECT_FALSE(busy_at_end) << "answered only once the transfer has ended";
  }
}

TEST_F(ReplyRouteTest, NothingRunsOnceTheWindowHasClosed) {
  ui.close();
  EXPECT_EQ(request_from_worker(debug::FROM_EMULATOR, debug::REPLY_ANSWERED), 0);
  EXPECT_EQ(route.request_reply(debug::FROM_DOWNLOAD, debug::REPLY_ANSWERED), 0);
}

}  // namespace
