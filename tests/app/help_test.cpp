// The user guide as Help and F1 open it, on dialogs that draw nothing: where it is looked for,
// the request to open the one found, and what is said when there is none.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/help.h"
#include "child_process.h"
#include "desktop/headless/headless_dialog.h"
#include "platform/paths.h"
#include "res/templates.h"

namespace {

namespace fs = std::filesystem;

class Silent : public platform::DialogEvents {
public:
  void on_command(int id) override { commands.push_back(id); }
  std::vector<int> commands;
};

struct HelpTest : ::testing::Test {
  // A program folder as the build makes it: <root>/build/src/app, the guide in <root>/build/doc.
  fs::path root = platform::native_path(test_support::make_temp_dir("vuv-help-")) / u8"工具 箱";
  std::string program_dir = platform::utf8_path(root / "build" / "src" / "app");
  Silent events;
  platform::HeadlessDialog dialog{res::main_dialog(), events};
  std::vector<std::string> told;
  std::function<void(const std::string&)> tell = [this](const std::string& text) { told.push_back(text); };

  void put_guide(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "user-guide.html") << "<html></html>";
  }
  std::string place(const fs::path& folder) { return platform::utf8_path((folder / "user-guide.html").lexically_normal()); }
  ~HelpTest() override {
    std::error_code ignored;
    fs::remove_all(root.parent_path(), ignored);
  }
};

TEST_F(HelpTest, TheInstalledGuideComesFirstThenTheBuildTrees) {
  fs::create_directories(platform::native_path(program_dir));
  const fs::path build = root / "build";
  put_guide(build / "doc");
  EXPECT_TRUE(app::open_user_guide(dialog, program_dir, tell));
  put_guide(build / "src" / "share" / "doc" / "vuv");  // Linux's install: <prefix>/bin beside share
  EXPECT_TRUE(app::open_user_guide(dialog, program_dir, tell));
  put_guide(build / "src" / "doc");  // Windows' install: bin\ beside doc\ .
  EXPECT_TRUE(app::open_user_guide(dialog, program_dir, tell));
  EXPECT_EQ(dialog.opened_documents,
            (std::vector<std::string>{place(build / "doc"), place(build / "src" / "share" / "doc" / "vuv"),
                                      place(build / "src" / "doc")}));
  EXPECT_TRUE(told.empty());
}

TEST_F(HelpTest, WithoutAGuideOneLineNamesEveryPlaceLookedAt) {
  EXPECT_FALSE(app::open_user_guide(dialog, program_dir, tell));
  EXPECT_TRUE(dialog.opened_documents.empty());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].find('\n'), std::string::npos);
  for (const std::string& place : app::user_guide_places(program_dir)) EXPECT_NE(told[0].find(place), std::string::npos) << told[0];
  EXPECT_EQ(app::user_guide_places(program_dir).size(), 3u);

  // Found, but the desktop has nothing to open it with: said too, naming the file.
  put_guide(root / "build" / "doc");
  dialog.documents_open = false;
  EXPECT_FALSE(app::open_user_guide(dialog, program_dir, tell));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[1].find(place(root / "build" / "doc")), std::string::npos) << told[1];
}

TEST_F(HelpTest, F1ChoosesHelpOnTheShownWindowOnly) {
  dialog.set_menu(res::main_menu());
  dialog.set_shortcuts(res::main_shortcuts());
  EXPECT_FALSE(dialog.press_function_key(1)) << "hidden";
  dialog.set_visible(true);
  EXPECT_TRUE(dialog.press_function_key(1));
  EXPECT_FALSE(dialog.press_function_key(2));
  EXPECT_TRUE(dialog.choose(res::ID_HELP));
  EXPECT_EQ(events.commands, (std::vector<int>{res::ID_HELP, res::ID_HELP}));
}

}  // namespace
