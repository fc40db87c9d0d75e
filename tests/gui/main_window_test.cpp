#include <QAbstractButton>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <thread>

#include "log/log.h"
#include "app/res/templates.h"
#include "platform/qt/dialog.h"
#include "platform/profile.h"
#include "window_fixture.h"

namespace {

QString path_edit_text(DIREDAROvo& w) { return qobject_cast<QLineEdit*>(w.control(res::IDC_FILE_PATH))->text(); }

TEST_F(WindowTest, FirstStartCreatesSettingsWithDefaultPath) {
  start();
  const QString expected = path("rfpwm.hex");
  EXPECT_EQ(window_->emulation_file_path(), expected);
  EXPECT_EQ(path_edit_text(*window_), expected);
  EXPECT_EQ(platform::read_profile_string(path("ZUVEroz.ini").toStdString(), "VIDEvezi", "FileOpenPath", "<none>"),
            expected.toStdString());
}

TEST_F(WindowTest, SettingsWithSectionButNoKeyGiveEmptyPath) {
  QFile file(path("ZUVEroz.ini"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[VIDEvezi]\r\n");
  file.close();
  start();
  EXPECT_EQ(window_->emulation_file_path(), QString());
  EXPECT_EQ(path_edit_text(*window_), QString());
}

TEST_F(WindowTest, SettingsKeyIsReadBack) {
  ASSERT_TRUE(platform::write_profile_string(path("ZUVEroz.ini").toStdString(), "VIDEvezi", "FileOpenPath",
                                             "/data/程序 1.hex"));
  start();
  EXPECT_EQ(path_edit_text(*window_), QString::fromUtf8("/data/程序 1.hex"));
}

TEST_F(WindowTest, StartsWithCaptionBannerAndTimer) {
  start();
  EXPECT_EQ(window_->windowTitle(), QString::fromUtf8("VUV(V0.008)"));
  EXPECT_NE(log().find(" VUV V0.008 Start\r\n\t确认电脑与仿真器通过USB线连接.\r\n\t请打开需要仿真的HEX文件！\r\n"),
            std::string::npos);
  EXPECT_TRUE(window_->timer_running());
  EXPECT_TRUE(window_->isp().isVisible() || !window_->isVisible());
  EXPECT_FALSE(window_->isp().item(res::IDC_STATE)->isEnabled());
  EXPECT_FALSE(window_->isp().item(res::IDC_RESULT)->isHidden());
  // The burn button is shown, and enabled only while an emulator is connected.
  EXPECT_FALSE(window_->isp().item(res::IDC_BURN)->isHidden());
  EXPECT_FALSE(window_->isp().item(res::IDC_BURN)->isEnabled());
}

TEST_F(WindowTest, EveryTemplateControlExists) {
  start();
  for (int id : {res::IDC_FILE_GROUP, res::IDC_FILE_PATH, res::IDC_BROWSE, res::IDC_CKSUM, res::IDC_TAB, res::IDC_LOG,
                 res::IDC_PROGRESS, res::IDC_STATUS})
    EXPECT_NE(window_->control(id), nullptr) << id;
  for (int id : {1021, 1030, 1031, 1032, 1033, 1035, 1042}) EXPECT_NE(window_->isp().item(id), nullptr) << id;
  for (int id : {1023, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038, 1039})
    EXPECT_NE(window_->fuse().label(id), nullptr) << id;
  for (int id : {1026, 1027}) EXPECT_NE(window_->boot().button(id), nullptr) << id;
}

TEST_F(WindowTest, FirmwareTabLogsInstructionsAtEverySwitch) {
  start();
  window_->show();
  auto count_instructions = [&] {
    std::string text = log();
    int n = 0;
    for (size_t at = 0; (at = text.find("1.通过对话框打开需要更新以.bin为结尾的固件;\r\n\t2.", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  window_->tabs().select(2);
  emit window_->tabs().selection_changed(2);
  EXPECT_TRUE(window_->boot().isVisible());
  EXPECT_FALSE(window_->isp().isVisible());
  EXPECT_EQ(count_instructions(), 1);
  window_->tabs().select(0);
  emit window_->tabs().selection_changed(0);
  EXPECT_TRUE(window_->isp().isVisible());
  window_->tabs().select(2);
  emit window_->tabs().selection_changed(2);
  EXPECT_EQ(count_instructions(), 2);
}

TEST_F(WindowTest, SelectingTheSelectedTabSendsNothing) {
  start();
  window_->show();
  auto* bar = window_->tabs().findChild<QTabBar*>();
  ASSERT_NE(bar, nullptr);
  int changes = 0;
  QObject::connect(&window_->tabs(), &platform::TabControl::selection_changed, [&] { ++changes; });
  bar->setCurrentIndex(2);
  EXPECT_EQ(changes, 1);
  const std::string before = log();
  bar->setCurrentIndex(2);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(log(), before);
}

TEST_F(WindowTest, FailThenPassLeavesPassIconVisible) {
  start();
  window_->show();
  window_->isp().item(res::IDC_CONNECT)->setEnabled(false);
  window_->isp().item(res::IDC_BURN)->setEnabled(false);
  std::thread receiver([&] {
    window_->window().send(app::MSG_SHOW_FAIL);
    window_->window().send(app::MSG_SHOW_PASS);
  });
  platform::wait_serving_events([&] { return window_->isp().item(res::IDC_RESULT)->property("vuv_icon") == 147; },
                                5000);
  receiver.join();
  QWidget* result = window_->isp().item(res::IDC_RESULT);
  EXPECT_TRUE(result->isVisible());
  EXPECT_EQ(result->property("vuv_icon").toInt(), res::IDI_PASS);
  EXPECT_TRUE(window_->isp().item(res::IDC_CONNECT)->isEnabled());
  EXPECT_TRUE(window_->isp().item(res::IDC_BURN)->isEnabled());
}

TEST_F(WindowTest, SoundPromptCheckMarkFollowsFlag) {
  start();
  QMenu* system = window_->menu_bar()->actions().first()->menu();
  ASSERT_NE(system, nullptr);
  auto sound = system->actions().first();
  emit system->aboutToShow();
  EXPECT_FALSE(sound->isChecked());
  window_->on_command(res::ID_SOUND_PROMPT);
  emit system->aboutToShow();
  EXPECT_TRUE(sound->isChecked());
  window_->on_command(res::ID_SOUND_PROMPT);
  emit system->aboutToShow();
  EXPECT_FALSE(sound->isChecked());
  EXPECT_FALSE(window_->sound_prompt());
}

TEST_F(WindowTest, WorkerLinesFromManyThreadsReachThePane) {
  start();
  const int before = window_->log_pane().line_count();
  constexpr int threads = 4, per_thread = 50;
  std::vector<std::thread> workers;
  std::atomic<int> finished{0};
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) worker_log(window_->log_pane(), "w%d-%d", t, i);
      ++finished;
    });
  for (int i = 0; i < per_thread; ++i) ui_log(*window_, "ui-%d", i);
  platform::wait_serving_events([&] { return finished == threads; }, 10000);
  for (auto& w : workers) w.join();
  EXPECT_EQ(window_->log_pane().line_count(), before + threads * per_thread + per_thread);
}

TEST_F(WindowTest, WorkerLinesAfterCloseAreDropped) {
  start();
  window_->show();
  window_->reject();
  bool ran = true;
  std::thread worker([&] {
    worker_log(window_->log_pane(), "late");  // must not block: the window no longer serves calls
    ran = window_->window().call([] {});
  });
  worker.join();
  EXPECT_FALSE(ran);
}

}  // namespace
