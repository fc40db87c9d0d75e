// The interface in Chinese or English: chosen by the menu (with its check mark), kept in the
// settings file, followed at the next start, overridden by the command line.

#include <cstdlib>

#include "app/window_messages.h"
#include "i18n/i18n.h"
#include "platform/profile.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

class LanguageTest : public WindowTest {
protected:
  void TearDown() override { i18n::set_language(i18n::Language::Chinese); }
  platform::HeadlessDialog& main() { return headless(window_->dialog()); }
  std::vector<std::string> menu_texts() {
    std::vector<std::string> texts;
    for (const platform::MenuEntry& e : main().menu()) texts.push_back(e.text);
    return texts;
  }
  std::string setting() { return platform::read_profile_string(path("ZUVEroz.ini"), "VIDEvezi", "Language", "<none>"); }
};

TEST_F(LanguageTest, MenuSwitchesEveryTextAndTheChoiceIsKept) {
  StartOptions options;
  options.language = "zh";
  start(options);
  window_->dialog().set_visible(true);
  EXPECT_EQ(main().tabs(res::IDC_TAB), (std::vector<std::string>{"仿真器", "配置字", "固件更新", "生产"}));
  EXPECT_EQ(window_->isp().controls().text(res::IDC_BURN), "烧录");
  EXPECT_EQ(menu_texts(), (std::vector<std::string>{"系统(&S)", "帮助", "语言", "搜索设备", "设备", "关于", "选择仿真器"}));

  ASSERT_TRUE(main().choose(res::ID_ENGLISH));
  // Any popup of the bar sets the check marks as it opens (here the system menu's).
  ASSERT_TRUE(main().choose(res::ID_SOUND_PROMPT));
  EXPECT_TRUE(main().checked(res::ID_ENGLISH));
  EXPECT_FALSE(main().checked(res::ID_CHINESE));
  EXPECT_EQ(main().tabs(res::IDC_TAB), (std::vector<std::string>{"Emulator", "Configuration", "Firmware", "Production"}));
  EXPECT_EQ(main().text(res::IDC_FILE_GROUP), "Emulation file");
  EXPECT_EQ(window_->isp().controls().text(res::IDC_BURN), "Burn");
  EXPECT_EQ(window_->isp().controls().text(res::IDC_CONNECT), "Connect");
  EXPECT_EQ(window_->isp().controls().text(res::IDC_RESULT_TEXT), "No result yet");
  EXPECT_EQ(window_->isp().controls().text(res::IDC_RESULT_GROUP), "Result");
  EXPECT_EQ(window_->isp().controls().text(res::IDC_EMULATOR_NAME), "Emulator: not connected");
  EXPECT_EQ(window_->boot().controls().text(res::IDC_START_FIRMWARE), "Start update");
  EXPECT_EQ(menu_texts(), (std::vector<std::string>{"&System", "Help", "Language", "Search devices", "Device", "About", "Emulators"}));
  EXPECT_EQ(setting(), "en");
  // What is logged from now on is English; what was logged stays.
  EXPECT_NE(log().find("请打开需要仿真的HEX文件"), std::string::npos);
  window_->window().send(app::MSG_ENTER_BOOTLOADER);
  EXPECT_TRUE(log().ends_with(" Connect the emulator first\r\n")) << log();
  window_->window().send(app::MSG_SHOW_PASS);
  EXPECT_EQ(window_->isp().controls().text(res::IDC_RESULT_TEXT), "Pass");

  ASSERT_TRUE(main().choose(res::ID_CHINESE));
  EXPECT_EQ(window_->isp().controls().text(res::IDC_RESULT_TEXT), "通过") << "the result shown stays, in Chinese";
  EXPECT_EQ(main().tabs(res::IDC_TAB)[2], "固件更新");
  EXPECT_EQ(setting(), "zh");
}

// The About box in the window's language, its button too.
TEST_F(LanguageTest, TheAboutBoxFollowsTheLanguage) {
  StartOptions options;
  options.language = "zh";
  start(options);
  window_->dialog().set_visible(true);
  std::vector<std::string> seen;
  main().someone_to_ask = true;
  main().answer_modal = [&](const platform::DialogTemplate& about) {
    seen.push_back(about.caption);
    for (const platform::ControlTemplate& c : about.controls)
      if (c.kind == platform::ControlKind::PushButton) seen.push_back(c.text);
  };
  ASSERT_TRUE(main().choose(res::ID_ABOUT));
  ASSERT_TRUE(main().choose(res::ID_ENGLISH));
  ASSERT_TRUE(main().choose(res::ID_ABOUT));
  EXPECT_EQ(seen, (std::vector<std::string>{"关于 QEN-VUV", "确定", "About QEN-VUV", "OK"}));
}

// The save-log dialog names its choice of files in the window's language.
TEST_F(LanguageTest, TheSaveLogDialogNamesItsFilesInTheLanguage) {
  StartOptions options;
  options.language = "zh";
  start(options);
  window_->dialog().set_visible(true);
  main().someone_to_ask = true;
  std::vector<std::string> filters;
  main().answer_save_file = [&](std::string_view, std::string_view, std::string_view filter) {
    filters.emplace_back(filter);
    return std::string();
  };
  ASSERT_TRUE(main().choose(res::ID_SAVE_LOG));
  ASSERT_TRUE(main().choose(res::ID_ENGLISH));
  ASSERT_TRUE(main().choose(res::ID_SAVE_LOG));
  EXPECT_EQ(filters, (std::vector<std::string>{"日志文件 (*.txt *.log)", "Log files (*.txt *.log)"}));
}

// The machine's language, as the window reads it. On Linux the test sets it through the locale
// variables; Windows keeps it apart from the environment, so there only the cases of the
// machine's own language run.
bool set_system_language(i18n::Language language) {
#ifdef _WIN32
  return i18n::system_language() == language;
#else
  setenv("LC_ALL", "", 1);
  unsetenv("LC_MESSAGES");
  setenv("LANG", language == i18n::Language::Chinese ? "zh_CN.UTF-8" : "fr_FR.UTF-8", 1);
  return true;
#endif
}

TEST_F(LanguageTest, StartFollowsTheCommandLineThenTheSettingsThenTheSystem) {
  using enum i18n::Language;
  struct Case {
    const char* name;
    const char* command_line;  // StartOptions::language
    const char* settings;      // Language key; nullptr: none
    i18n::Language system;
    const char* burn_text;
  };
  // Each rule with either system language, so that every rule is seen on any machine.
  const Case cases[] = {
      {"system zh", "", nullptr, Chinese, "烧录"},
      {"system other", "", nullptr, English, "Burn"},
      {"settings en over system zh", "", "en", Chinese, "Burn"},
      {"settings zh over system other", "", "zh", English, "烧录"},
      {"command line zh over settings en", "zh", "en", English, "烧录"},
      {"command line en over settings zh", "en", "zh", Chinese, "Burn"},
  };
  follow_system_language_ = true;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!set_system_language(c.system)) continue;
    ++run;
    stop();
    std::filesystem::remove(std::filesystem::u8path(path("ZUVEroz.ini")));
    if (c.settings) {
      ASSERT_TRUE(platform::write_profile_string(path("ZUVEroz.ini"), "VIDEvezi", "FileOpenPath", ""));
      ASSERT_TRUE(platform::write_profile_string(path("ZUVEroz.ini"), "VIDEvezi", "Language", c.settings));
    }
    StartOptions options;
    options.language = c.command_line;
    start(options);
    EXPECT_EQ(window_->isp().controls().text(res::IDC_BURN), c.burn_text);
  }
  EXPECT_GE(run, 3);
}

}  // namespace
}  // namespace app_test
