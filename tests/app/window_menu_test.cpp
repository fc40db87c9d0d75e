// The window's menu bar and keys: open, save and quit keys, the last emulation files in the
// System menu, a dropped file, the Device drop-down, Exit and the unplug with the target running,
// and Help (F1) with or without the guide.

#include <algorithm>
#include <filesystem>

#include "deadline.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& path) { return fs::exists(fs::u8path(path)); }

// The keys of both desktops, as the user presses them on the window shown; Esc never closes it.
TEST_F(WindowTest, KeysOpenSaveAndQuitAndEscLeavesTheWindowOpen) {
  start();
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  dialog.someone_to_ask = true;
  write_file(path("键.hex"), "");
  std::string filter;
  dialog.answer_open_file = [&](std::string_view f) {
    filter = f;
    return path("键.hex");
  };
  ASSERT_TRUE(dialog.press_ctrl_key('O'));
  EXPECT_EQ(window_->emulation_file_path(), path("键.hex"));
  EXPECT_EQ(filter, res::EMULATION_FILE_FILTER) << "the \"...\" button's dialog";

  window_->ask_log_path = [&] { return path("日志.txt"); };
  ASSERT_TRUE(dialog.press_ctrl_key('S'));
  EXPECT_TRUE(exists(path("日志.txt")));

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
    files.push_back(path("r" + std::to_string(i) + " & 程序.hex"));
    write_file(files.back(), "");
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
  ASSERT_EQ(items.size(), 5u + expected.size());
  EXPECT_EQ(items[0].second, res::ID_OPEN_FILE);
  EXPECT_EQ(items[1].second, res::ID_SAVE_LOG);
  EXPECT_EQ(items[2], std::make_pair("&1 " + path("r3 && 程序.hex"), int(res::ID_RECENT_FIRST))) << "'&' doubled";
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

  ASSERT_TRUE(fs::remove(fs::u8path(files[2])));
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
  write_file(path("拖.hex"), "");
  ASSERT_TRUE(dialog.drop_file(path("拖.hex")));
  EXPECT_EQ(window_->emulation_file_path(), native("拖.hex"));
  EXPECT_EQ(window_->recent_files().front(), native("拖.hex"));
  ASSERT_TRUE(dialog.drop_file(dir_));
  EXPECT_EQ(window_->emulation_file_path(), native("拖.hex"));
  EXPECT_NE(log().find("拖入的不是文件，未采用: " + dir_), std::string::npos) << log();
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

// Exit and the Device drop-down's unplug, with the in-process emulator's target running
// unpaced: both used to wait for ever for the state lock that the run thread kept. The window's
// last call to the emulator (its close) lets the run thread wait just before the end, and the
// end could slip in then: a few windows in turn, so that one meets the run thread in its slices.
class StopWhileTheTargetRuns : public TransferTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopWhileTheTargetRuns, IsDoneWithinASecond) {
  const int command = GetParam();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    stop();
    start_with_emulator("");
    auto& dialog = headless(window_->dialog());
    dialog.set_visible(true);
    DebuggerClient ide(loop());
    ASSERT_TRUE(ide.connect(window_->listen_port()));
    ide.send(DebuggerClient::header(3, 0, 0, 0));  // run, through the erased words for ever
    wait_until([&] {
      const auto reports = trace().calls("REPORT");
      return std::any_of(reports.begin(), reports.end(), [](const nlohmann::json& r) {
        return r.value("kind", -1) == emu::KIND_DEBUG_REPLY && r.value("code", -1) == emu::RP_RUNNING;
      });
    });
    {
      test_support::Deadline deadline(std::chrono::seconds(1), command == res::ID_EXIT ? "Exit" : "the unplug");
      ASSERT_TRUE(dialog.choose(command));
    }
    if (command == res::ID_EXIT) {
      EXPECT_TRUE(dialog.ended());
    } else {
      EXPECT_FALSE(window_->virtual_emulator_plugged());
    }
    std::filesystem::remove(std::filesystem::u8path(path("emu-trace.jsonl")));
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, StopWhileTheTargetRuns, ::testing::Values(int(res::ID_EXIT), int(res::ID_DEVICE)),
                         [](const auto& info) { return info.param == res::ID_EXIT ? "Exit" : "Unplug"; });

// Help and F1 open the guide found from the program's folder; without one, the log names where
// it looked (nobody to ask: no display).
TEST_F(WindowTest, HelpAndF1OpenTheUserGuideOrSayWhereTheyLooked) {
  ASSERT_TRUE(fs::create_directories(fs::u8path(path("bin"))));
  StartOptions options;
  options.program_dir = path("bin");
  start(options);
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  ASSERT_TRUE(dialog.choose(res::ID_HELP));
  EXPECT_TRUE(dialog.opened_documents.empty());
  EXPECT_NE(log().find("找不到用户手册 user-guide.html，已查找: " + native("doc/user-guide.html")), std::string::npos) << log();

  ASSERT_TRUE(fs::create_directories(fs::u8path(path("doc"))));
  write_file(path("doc/user-guide.html"), "");
  ASSERT_TRUE(dialog.choose(res::ID_HELP));
  ASSERT_TRUE(dialog.press_function_key(1));
  EXPECT_EQ(dialog.opened_documents, (std::vector<std::string>{native("doc/user-guide.html"), native("doc/user-guide.html")}));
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

}  // namespace
}  // namespace app_test
