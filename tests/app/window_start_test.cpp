// The window as it starts and shows itself: the settings file's emulation path, the caption and
// banner, the tabs, the result icon, and the log lines that worker threads write.

#include <atomic>
#include <thread>
#include <vector>

#include "app/window_messages.h"
#include "log/log.h"
#include "platform/profile.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

// Reads the edit control itself, so the tests can compare what is shown with the path the window
// holds.
std::string path_edit_text(DIREDAROvo& w) { return w.dialog().text(res::IDC_FILE_PATH); }

TEST_F(WindowTest, FirstStartCreatesSettingsWithDefaultPath) {
  start();
  const std::string expected = path("rfpwm.hex");
  EXPECT_EQ(window_->emulation_file_path(), expected);
  EXPECT_EQ(path_edit_text(*window_), expected);
  EXPECT_EQ(platform::read_profile_string(path("ZUVEroz.ini"), "VIDEvezi", "FileOpenPath", "<none>"), expected);
}

// The default path belongs to a missing settings file only: once the section exists, a missing key
// means an empty path.
TEST_F(WindowTest, SettingsWithSectionButNoKeyGiveEmptyPath) {
  write_file(path("ZUVEroz.ini"), "[VIDEvezi]\r\n");
  start();
  EXPECT_EQ(window_->emulation_file_path(), "");
  EXPECT_EQ(path_edit_text(*window_), "");
}

TEST_F(WindowTest, SettingsKeyIsReadBack) {
  // Written before start(), which reads the settings. The space and the Chinese characters show
  // that such a path comes back unchanged.
  ASSERT_TRUE(platform::write_profile_string(path("ZUVEroz.ini"), "VIDEvezi", "FileOpenPath", "/data/程序 1.hex"));
  start();
  EXPECT_EQ(path_edit_text(*window_), "/data/程序 1.hex");
}

TEST_F(WindowTest, StartsWithCaptionBannerAndTimer) {
  start();
  EXPECT_EQ(headless(window_->dialog()).caption(), "VUV(V0.008)");
  // Searched for within the log, so text before or after the banner does not matter.
  EXPECT_NE(log().find(" VUV V0.008 Start\r\n\t确认电脑与仿真器通过USB线连接.\r\n\t请打开需要仿真的HEX文件！\r\n"),
            std::string::npos);
  EXPECT_TRUE(window_->timer_running());
  EXPECT_TRUE(platform::inspect(window_->isp().controls()).visible());
  EXPECT_FALSE(platform::inspect(window_->fuse().controls()).visible());
  EXPECT_FALSE(platform::inspect(window_->isp().controls()).enabled(res::IDC_STATE));
  EXPECT_TRUE(platform::inspect(window_->isp().controls()).shown(res::IDC_RESULT));
  // The burn button is shown, and enabled only while an emulator is connected.
  EXPECT_TRUE(platform::inspect(window_->isp().controls()).shown(res::IDC_BURN));
  EXPECT_FALSE(platform::inspect(window_->isp().controls()).enabled(res::IDC_BURN));
}

TEST_F(WindowTest, FirmwareTabLogsInstructionsAtEverySwitch) {
  start();
  window_->dialog().set_visible(true);
  // Counts a piece of the instructions that spans two lines, so each logging of them adds one. The
  // tabs 2, 0, 2 give 1 and then 2, which also shows that neither the start nor tab 0 logs them.
  auto instructions = [&] { return count(log(), "1.通过对话框打开需要更新以.bin为结尾的固件;\r\n\t2."); };
  select_tab(2);
  EXPECT_TRUE(platform::inspect(window_->boot().controls()).visible());
  EXPECT_FALSE(platform::inspect(window_->isp().controls()).visible());
  EXPECT_EQ(instructions(), 1);
  select_tab(0);
  EXPECT_TRUE(platform::inspect(window_->isp().controls()).visible());
  select_tab(2);
  EXPECT_EQ(instructions(), 2);
}

TEST_F(WindowTest, FailThenPassLeavesPassIconVisible) {
  start();
  platform::HeadlessDialog& isp = headless(window_->isp().controls());
  // Both buttons are disabled first, so finding them enabled at the end proves that the messages
  // did it.
  isp.enable(res::IDC_CONNECT, false);
  isp.enable(res::IDC_BURN, false);
  // Sent from another thread, as the receiver sends them.
  std::thread receiver([&] {
    window_->window().send(app::MSG_SHOW_FAIL);
    window_->window().send(app::MSG_SHOW_PASS);
  });
  // Waits before joining, because this thread has to serve the window while the receiver sends.
  // The pass icon is the sign to wait for, as its message is sent last.
  wait_until([&] { return isp.icon(res::IDC_RESULT) == res::IDI_PASS; });
  receiver.join();
  EXPECT_TRUE(isp.shown(res::IDC_RESULT));
  EXPECT_EQ(isp.icon(res::IDC_RESULT), res::IDI_PASS);
  EXPECT_TRUE(isp.enabled(res::IDC_CONNECT));
  EXPECT_TRUE(isp.enabled(res::IDC_BURN));
}

TEST_F(WindowTest, WorkerLinesFromManyThreadsReachThePane) {
  start();
  // Taken after the start, so the banner's lines are left out of the sum.
  const int before = window_->log_pane().line_count();
  constexpr int threads = 4, per_thread = 50;
  std::vector<std::thread> workers;
  std::atomic<int> finished{0};
  // Each worker gets its own copy of t, since the loop changes the variable while the threads run.
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) worker_log(window_->log_pane(), "w%d-%d", t, i);
      ++finished;
    });
  for (int i = 0; i < per_thread; ++i) ui_log(*window_, "ui-%d", i);
  // The loop is served until every worker has written its last line; joining straight away would
  // leave nobody to take the lines they hand over.
  wait_until([&] { return finished == threads; });
  for (auto& w : workers) w.join();
  // Lines may still be queued when the workers have ended, so they are delivered before the count.
  loop().run_pending();
  // 4 threads with 50 lines each and 50 lines from this thread make 250. Only the number is
  // checked, not the order in which the threads' lines mix.
  EXPECT_EQ(window_->log_pane().line_count(), before + threads * per_thread + per_thread);
}

TEST_F(WindowTest, WorkerLinesAfterCloseAreDropped) {
  start();
  window_->dialog().set_visible(true);
  headless(window_->dialog()).request_close(platform::DialogEvents::CloseCause::CloseBox);
  // Starts as true, so the false expected below can only come from call() reporting that it ran
  // nothing.
  bool ran = true;
  std::thread worker([&] {
    worker_log(window_->log_pane(), "late");  // must not block: the window no longer serves calls
    ran = window_->window().call([] {});
  });
  // Nothing serves the loop during this join, so both calls in the worker must return by
  // themselves; if one blocked, the test would hang here.
  worker.join();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace app_test
