/*
 * Compares the text that log calls leave in a pane, mostly byte for byte under a clock that stands
 * still. A call adds the time, the message and CR LF, and first empties a pane that has grown past
 * the caller's limit, which is lower for worker threads than for the user interface. Line counts
 * are one more than the breaks, because the empty line after the last break counts.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log/log.h"

namespace {

// The time is captured by value because the function that returns it is called after this one has
// ended. Callers keep the returned clock in a local for the length of the test.
platform::ScopedClock fixed_clock(int h, int m, int s) {
  return platform::ScopedClock([] { return 0u; }, [=] { return platform::LocalTime{h, m, s}; });
}

void fill_lines(logging::LogPane& pane, int log_lines) {
  for (int i = 0; i < log_lines; ++i) ui_log(pane, "line %d", i);
}

TEST(Log, LineIsTimeMessageAndCrLf) {
  auto clock = fixed_clock(9, 5, 3);
  logging::TextLogPane pane;
  ui_log(pane, "%d", 5);
  EXPECT_EQ(pane.text(), "09:05:03 5\r\n");
  // The message's own line feed is kept and CR LF still follows it.
  ui_log(pane, "请插入USB设备!\n");
  EXPECT_EQ(pane.text(), "09:05:03 5\r\n09:05:03 请插入USB设备!\n\r\n");
}

TEST(Log, LineLimitsDifferForWorkerAndUserInterface) {
  auto clock = fixed_clock(12, 0, 0);
  logging::TextLogPane pane;
  fill_lines(pane, 1024);
  ASSERT_EQ(pane.line_count(), 1025);

  logging::TextLogPane ui_pane;
  ui_pane.set_text(pane.text());
  ui_log(ui_pane, "ui");
  EXPECT_EQ(ui_pane.line_count(), 1026) << "a user-interface line clears only beyond 4,096 lines";

  // 1025 lines are too many for a worker, so the pane is emptied before this line goes in.
  worker_log(pane, "worker");
  EXPECT_EQ(pane.text(), "12:00:00 worker\r\n");

  logging::TextLogPane full;
  // 4095 breaks count as 4096 lines, which is still within the limit. The next line makes 4097,
  // and only the one after that clears the pane.
  fill_lines(full, 4095);
  ASSERT_EQ(full.line_count(), 4096);
  ui_log(full, "kept");
  EXPECT_EQ(full.line_count(), 4097);
  ui_log(full, "alone");
  EXPECT_EQ(full.text(), "12:00:00 alone\r\n");
}

TEST(Log, LoneLineFeedIsNotALineBreak) {
  logging::TextLogPane pane;
  pane.set_text("a\nb\rc\r\nd");
  EXPECT_EQ(pane.line_count(), 2);
  EXPECT_EQ(logging::PaneText::visible("a\nb\rc\r\nd"), "abc\nd");
  // A CR at the end of the text and an LF at the start of the next piece make a break.
  EXPECT_EQ(logging::PaneText::visible("\nx", '\r'), "\nx");
}

TEST(Log, LongMessageIsCutAt2047Bytes) {
  auto clock = fixed_clock(1, 2, 3);
  logging::TextLogPane pane;
  std::string long_message(3000, 'x');
  ui_log(pane, "%s", long_message.c_str());
  EXPECT_EQ(pane.text(), "01:02:03 " + std::string(2047, 'x') + "\r\n");
}

TEST(Log, CutNeverSplitsAUtf8Character) {
  auto clock = fixed_clock(1, 2, 3);
  logging::TextLogPane pane;
  // The character takes 3 bytes in UTF-8 and only 1 of them would fit below 2047, so it is dropped
  // whole and 2046 bytes remain.
  std::string message = std::string(2046, 'x') + "错";  // the character would straddle the cut
  ui_log(pane, "%s", message.c_str());
  EXPECT_EQ(pane.text(), "01:02:03 " + std::string(2046, 'x') + "\r\n");
}

TEST(Log, SendFailureTextKeepsTheHistoryAndIsALineOfItsOwn) {
  auto clock = fixed_clock(23, 59, 59);
  logging::TextLogPane pane;
  ui_log(pane, "before");
  set_log_text(pane, "发送错误!\n");
  worker_log(pane, "next");
  EXPECT_EQ(pane.text(), "23:59:59 before\r\n23:59:59 发送错误!\n\r\n23:59:59 next\r\n");
  EXPECT_EQ(logging::PaneText::visible(pane.text()), "23:59:59 before\n23:59:59 发送错误!\n23:59:59 next\n");
}

TEST(Log, LinesFromManyThreadsAreAllKept) {
  logging::TextLogPane pane;
  // 800 lines in all stay below the count at which a worker's line would clear the pane.
  constexpr int threads = 8, per_thread = 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&pane, t] {
      for (int i = 0; i < per_thread; ++i) worker_log(pane, "t%d-%d", t, i);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(pane.line_count(), threads * per_thread + 1);
  const std::string text = pane.text();
  for (int t = 0; t < threads; ++t) {
    size_t last = 0;
    for (int i = 0; i < per_thread; ++i) {
      // The blank before and the break after make the match exact: without the break, "t1-1" would
      // also be found in "t1-10".
      size_t at = text.find(" t" + std::to_string(t) + "-" + std::to_string(i) + "\r\n");
      ASSERT_NE(at, std::string::npos);
      EXPECT_GE(at, last) << "lines of one thread keep their order";
      last = at;
    }
  }
}

}  // namespace
