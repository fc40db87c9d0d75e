// The stop signals reach the loop's thread as calls, one per signal and in order, and leave the
// program alone meanwhile; once the service is gone a signal has its old meaning again.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include "desktop/headless/test_event_loop.h"
#include "platform/stop_signals.h"

namespace {

TEST(StopSignals, EachSignalBecomesACallOnTheLoopsThread) {
  platform::TestEventLoop loop;
  std::vector<int> numbers;
  std::vector<std::string> names;
  bool on_loop_thread = true;
  const auto loop_thread = std::this_thread::get_id();
  {
    platform::StopSignals signals(loop, [&](const platform::StopSignal& s) {
      on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
      numbers.push_back(s.number);
      names.push_back(s.name);
    });
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ASSERT_EQ(std::raise(number), 0);
    loop.run_until([&] { return numbers.size() == 3; });
  }
  EXPECT_EQ(numbers, (std::vector<int>{15, 2, 1}));
  EXPECT_EQ(names, (std::vector<std::string>{"SIGTERM", "SIGINT", "SIGHUP"}));
  EXPECT_TRUE(on_loop_thread);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now = {};
    ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << number;
  }
}

}  // namespace
