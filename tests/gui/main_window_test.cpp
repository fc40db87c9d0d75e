#include <QAbstractButton>
#include <QAction>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>

#include <thread>

#include "app/window_messages.h"
#include "log/log.h"
#include "platform/profile.h"
#include "desktop/qt/dialog.h"
#include "res/templates.h"
#include "window_fixture.h"

namespace {

std::string path_edit_text(DIREDAROvo& w) { return w.dialog().text(res::IDC_FILE_PATH); }

TEST_F(WindowTest, FirstStartCreatesSettingsWithDefaultPath) {
  start();
  const std::string expected = spath("rfpwm.hex");
  EXPECT_EQ(window_->emulation_file_path(), expected);
  EXPECT_EQ(path_edit_text(*window_), expected);
  EXPECT_EQ(platform::read_profile_string(spath("ZUVEroz.ini"), "VIDEvezi", "FileOpenPath", "<none>"), expected);
}

TEST_F(WindowTest, SettingsWithSectionButNoKeyGiveEmptyPath) {
  QFile file(path("ZUVEroz.ini"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[VIDEvezi]\r\n");
  file.close();
  start();
  EXPECT_EQ(window_->emulation_file_path(), "");
  EXPECT_EQ(path_edit_text(*window_), "");
}

TEST_F(WindowTest, SettingsKeyIsReadBack) {
  ASSERT_TRUE(platform::write_profile_string(spath("ZUVEroz.ini"), "VIDEvezi", "FileOpenPath", "/data/程序 1.hex"));
  start();
  EXPECT_EQ(path_edit_text(*window_), "/data/程序 1.hex");
}

TEST_F(WindowTest, StartsWithCaptionBannerAndTimer) {
  start();
  EXPECT_EQ(headless(window_->dialog()).caption(), "VUV(V0.008)");
  EXPECT_NE(log().find(" VUV V0.008 Start\r\n\t确认电脑与仿真器通过USB线连接.\r\n\t请打开需要仿真的HEX文件！\r\n"),
            std::string::npos);
  EXPECT_TRUE(window_->timer_running());
  EXPECT_TRUE(window_->isp().controls().visible());
  EXPECT_FALSE(window_->fuse().controls().visible());
  EXPECT_FALSE(window_->isp().controls().enabled(res::IDC_STATE));
  EXPECT_TRUE(window_->isp().controls().shown(res::IDC_RESULT));
  // The burn button is shown, and enabled only while an emulator is connected.
  EXPECT_TRUE(window_->isp().controls().shown(res::IDC_BURN));
  EXPECT_FALSE(window_->isp().controls().enabled(res::IDC_BURN));
}

TEST_F(WindowTest, EveryTemplateControlExists) {
  start({}, Widgets::Qt);
  for (int id : {res::IDC_FILE_GROUP, res::IDC_FILE_PATH, res::IDC_BROWSE, res::IDC_CKSUM, res::IDC_TAB, res::IDC_LOG,
                 res::IDC_PROGRESS, res::IDC_STATUS})
    EXPECT_NE(widgets(window_->dialog()).widget(id), nullptr) << id;
  for (int id : {1021, 1030, 1031, 1032, 1033, 1035, 1042})
    EXPECT_NE(widgets(window_->isp().controls()).widget(id), nullptr) << id;
  for (int id : {1023, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038, 1039})
    EXPECT_NE(qobject_cast<QLabel*>(widgets(window_->fuse().controls()).widget(id)), nullptr) << id;
  for (int id : {1026, 1027})
    EXPECT_NE(qobject_cast<QAbstractButton*>(widgets(window_->boot().controls()).widget(id)), nullptr) << id;
}

TEST_F(WindowTest, FirmwareTabLogsInstructionsAtEverySwitch) {
  start();
  window_->dialog().set_visible(true);
  auto count_instructions = [&] {
    std::string text = log();
    int n = 0;
    for (size_t at = 0; (at = text.find("1.通过对话框打开需要更新以.bin为结尾的固件;\r\n\t2.", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  select_tab(2);
  EXPECT_TRUE(window_->boot().controls().visible());
  EXPECT_FALSE(window_->isp().controls().visible());
  EXPECT_EQ(count_instructions(), 1);
  select_tab(0);
  EXPECT_TRUE(window_->isp().controls().visible());
  select_tab(2);
  EXPECT_EQ(count_instructions(), 2);
}

TEST_F(WindowTest, SelectingTheSelectedTabSendsNothing) {
  start({}, Widgets::Qt);
  window_->dialog().set_visible(true);
  auto* tabs = qobject_cast<platform::TabControl*>(widgets(window_->dialog()).widget(res::IDC_TAB));
  auto* bar = tabs->findChild<QTabBar*>();
  ASSERT_NE(bar, nullptr);
  int changes = 0;
  QObject::connect(tabs, &platform::TabControl::selection_changed, [&] { ++changes; });
  bar->setCurrentIndex(2);
  EXPECT_EQ(changes, 1);
  const std::string before = log();
  bar->setCurrentIndex(2);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(log(), before);
}

TEST_F(WindowTest, FailThenPassLeavesPassIconVisible) {
  start();
  platform::Dialog& isp = window_->isp().controls();
  isp.enable(res::IDC_CONNECT, false);
  isp.enable(res::IDC_BURN, false);
  std::thread receiver([&] {
    window_->window().send(app::MSG_SHOW_FAIL);
    window_->window().send(app::MSG_SHOW_PASS);
  });
  host_->loop().wait_serving_events([&] { return isp.icon(res::IDC_RESULT) == res::IDI_PASS; }, 5000);
  receiver.join();
  EXPECT_TRUE(isp.shown(res::IDC_RESULT));
  EXPECT_EQ(isp.icon(res::IDC_RESULT), res::IDI_PASS);
  EXPECT_TRUE(isp.enabled(res::IDC_CONNECT));
  EXPECT_TRUE(isp.enabled(res::IDC_BURN));
}

TEST_F(WindowTest, SoundPromptCheckMarkFollowsFlag) {
  start({}, Widgets::Qt);
  QMenu* system = widgets(window_->dialog()).menu_bar()->actions().first()->menu();
  ASSERT_NE(system, nullptr);
  QAction* sound = nullptr;
  for (QAction* a : system->actions())
    if (a->data().toInt() == res::ID_SOUND_PROMPT) sound = a;
  ASSERT_NE(sound, nullptr);
  emit system->aboutToShow();
  EXPECT_FALSE(sound->isChecked());
  sound->trigger();
  emit system->aboutToShow();
  EXPECT_TRUE(sound->isChecked());
  EXPECT_TRUE(window_->sound_prompt());
  sound->trigger();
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
  host_->loop().wait_serving_events([&] { return finished == threads; }, 10000);
  for (auto& w : workers) w.join();
  EXPECT_EQ(window_->log_pane().line_count(), before + threads * per_thread + per_thread);
}

TEST_F(WindowTest, WorkerLinesAfterCloseAreDropped) {
  start();
  window_->dialog().set_visible(true);
  headless(window_->dialog()).request_close(platform::DialogEvents::CloseCause::CloseBox);
  bool ran = true;
  std::thread worker([&] {
    worker_log(window_->log_pane(), "late");  // must not block: the window no longer serves calls
    ran = window_->window().call([] {});
  });
  worker.join();
  EXPECT_FALSE(ran);
}

// The keys of both desktops, as the user presses them on the window shown; Esc never closes it.
TEST_F(WindowTest, KeysOpenSaveAndQuitAndEscLeavesTheWindowOpen) {
  start();
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  dialog.someone_to_ask = true;
  QFile hex(path("键.hex"));
  ASSERT_TRUE(hex.open(QIODevice::WriteOnly));
  hex.close();
  std::string filter;
  dialog.answer_open_file = [&](std::string_view f) {
    filter = f;
    return spath("键.hex");
  };
  ASSERT_TRUE(dialog.press_ctrl_key('O'));
  EXPECT_EQ(window_->emulation_file_path(), spath("键.hex"));
  EXPECT_EQ(filter, res::EMULATION_FILE_FILTER) << "the \"...\" button's dialog";

  window_->ask_log_path = [&] { return spath("日志.txt"); };
  ASSERT_TRUE(dialog.press_ctrl_key('S'));
  EXPECT_TRUE(QFile::exists(path("日志.txt")));

  const std::string before = log();
  EXPECT_FALSE(dialog.request_close(platform::DialogEvents::CloseCause::Escape));
  EXPECT_TRUE(dialog.visible());
  EXPECT_EQ(log(), before) << "Esc does nothing at all";

  ASSERT_TRUE(dialog.press_ctrl_key('Q'));
  EXPECT_TRUE(dialog.ended()) << "idle: quits as the close box does";
}

// The System menu holds the last emulation files, newest first, after open and save; the
// settings keep them; one that is gone is taken off with a line.
TEST_F(WindowTest, RecentFilesAreListedKeptAndChosen) {
  start();
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) {
    files.push_back(spath(QString("r%1 & 程序.hex").arg(i)));
    QFile f(QString::fromStdString(files.back()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    window_->choose_file(files.back());
  }
  window_->choose_file(files[3]);  // again: moves to the front
  const std::vector<std::string> expected = {files[3], files[6], files[5], files[4], files[2]};
  EXPECT_EQ(window_->recent_files(), expected);
  auto system_items = [&] {
    std::vector<std::pair<std::string, int>> items;
    for (const platform::MenuItem& item : dialog.menu().front().items) items.emplace_back(item.text, item.command);
    return items;
  };
  auto items = system_items();
  ASSERT_EQ(items.size(), 4u + expected.size());
  EXPECT_EQ(items[0].second, res::ID_OPEN_FILE);
  EXPECT_EQ(items[1].second, res::ID_SAVE_LOG);
  EXPECT_EQ(items[2], std::make_pair("&1 " + spath("r3 && 程序.hex"), int(res::ID_RECENT_FIRST))) << "'&' doubled";
  EXPECT_EQ(items[6].second, res::ID_RECENT_FIRST + 4);
  EXPECT_EQ(items.back().second, res::ID_EXIT);

  stop();
  start();
  auto& again = headless(window_->dialog());
  again.set_visible(true);
  EXPECT_EQ(window_->recent_files(), expected) << "kept in the settings";
  ASSERT_TRUE(again.choose(res::ID_RECENT_FIRST + 2));
  EXPECT_EQ(window_->emulation_file_path(), files[5]);
  EXPECT_EQ(window_->recent_files().front(), files[5]);

  ASSERT_TRUE(QFile::remove(QString::fromStdString(files[2])));
  ASSERT_TRUE(again.choose(res::ID_RECENT_FIRST + 4));
  EXPECT_EQ(window_->emulation_file_path(), files[5]) << "unchanged";
  EXPECT_NE(log().find("最近的文件已不存在，已从列表中删除: " + files[2]), std::string::npos) << log();
  EXPECT_EQ(window_->recent_files().size(), 4u);
}

// A file dropped on the window is taken as if chosen with "..."; a folder is refused.
TEST_F(WindowTest, ADroppedFileIsTakenAndAFolderRefused) {
  start();
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  QFile hex(path("拖.hex"));
  ASSERT_TRUE(hex.open(QIODevice::WriteOnly));
  hex.close();
  ASSERT_TRUE(dialog.drop_file(spath("拖.hex")));
  EXPECT_EQ(window_->emulation_file_path(), spath("拖.hex"));
  EXPECT_EQ(window_->recent_files().front(), spath("拖.hex"));
  ASSERT_TRUE(dialog.drop_file(dir_.path().toStdString()));
  EXPECT_EQ(window_->emulation_file_path(), spath("拖.hex"));
  EXPECT_NE(log().find("拖入的不是文件，未采用: " + dir_.path().toStdString()), std::string::npos) << log();
}

// "Device" opens a drop-down whose one item plugs the virtual emulator in or out, checked while in.
TEST_F(WindowTest, DeviceIsADropDownWithTheVirtualEmulatorChecked) {
  start();
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  const platform::MenuEntry* device = nullptr;
  for (const platform::MenuEntry& e : dialog.menu())
    for (const platform::MenuItem& item : e.items)
      if (item.command == res::ID_DEVICE) device = &e;
  ASSERT_NE(device, nullptr) << "an item of a popup, not a command on the bar";
  EXPECT_EQ(std::string(device->text), "设备");
  ASSERT_TRUE(dialog.choose(res::ID_SOUND_PROMPT));  // any popup sets the marks
  EXPECT_EQ(dialog.checked(res::ID_DEVICE), window_->virtual_emulator_plugged());
}

}  // namespace

// Help and F1 open the guide found from the program's folder; without one, the log names where
// it looked (nobody to ask offscreen).
TEST_F(WindowTest, HelpAndF1OpenTheUserGuideOrSayWhereTheyLooked) {
  ASSERT_TRUE(QDir(dir_.path()).mkpath("bin"));
  StartOptions options;
  options.program_dir = spath("bin");
  start(options);
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  ASSERT_TRUE(dialog.choose(res::ID_HELP));
  EXPECT_TRUE(dialog.opened_documents.empty());
  EXPECT_NE(log().find("找不到用户手册 user-guide.html，已查找: " + spath("doc/user-guide.html")), std::string::npos) << log();

  ASSERT_TRUE(QDir(dir_.path()).mkpath("doc"));
  QFile file(path("doc/user-guide.html"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  ASSERT_TRUE(dialog.choose(res::ID_HELP));
  ASSERT_TRUE(dialog.press_function_key(1));
  EXPECT_EQ(dialog.opened_documents, (std::vector<std::string>{spath("doc/user-guide.html"), spath("doc/user-guide.html")}));
}

// In English the line is English throughout: looked up before the places go in.
TEST_F(WindowTest, HelpWithoutAGuideSaysSoInEnglish) {
  StartOptions options;
  options.language = "en";
  start(options);
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  ASSERT_TRUE(dialog.press_function_key(1));
  EXPECT_NE(log().find("The user guide user-guide.html was not found; looked in: "), std::string::npos) << log();
}
