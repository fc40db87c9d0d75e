// The log keeps the day: the pane bounds what it shows and says what it dropped and where it
// is; Save log saves every line of the run from the session log, which is moved aside at its
// bound; the folder keeps the last runs' logs; the About box names this run's.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "window_test.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Saves the log through Ctrl+S into path and returns what the file holds.
std::string save_log(DIREDAROvo& window, const std::string& path) {
  auto& dialog = static_cast<platform::HeadlessDialog&>(window.dialog());
  window.ask_log_path = [&] { return path; };
  EXPECT_TRUE(dialog.press_ctrl_key('S'));
  return read_text(path);
}

// Log lines, date lines left out (each file has its own).
int lines_in(const std::string& text) {
  int lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines += !line.starts_with("---- ");
  return lines;
}

std::string old_session(int day) {
  char name[64];
  std::snprintf(name, sizeof name, "logs/session-202601%02d-000000-1.log", day);
  return name;
}

// A day of 10,000 lines: the pane starts again twice, each time with a line that counts what it
// dropped and names the session log, and Save log holds every line, as --log-file does.
TEST_F(WindowTest, SaveLogHoldsEveryLineThePaneDropped) {
  StartOptions options;
  options.log_file = path("day.log");
  start(options);
  headless(window_->dialog()).set_visible(true);
  const std::string session = window_->session_log_path();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(fs::path(fs::u8path(session)).parent_path(), fs::u8path(path("logs")));
  for (int i = 0; i < 10000; ++i) ui_log(*window_, "烧录记录 %d", i);

  const std::string pane = log();
  const std::string first_line = pane.substr(0, pane.find("\r\n"));
  EXPECT_NE(first_line.find("窗格已移走较早的"), std::string::npos) << first_line;
  EXPECT_NE(first_line.find(session), std::string::npos) << first_line;
  // What it counts and what it shows (less the note) are every line of the day (less its date).
  const std::string whole_day = read_text(path("day.log"));
  const int pane_lines = int(std::count(pane.begin(), pane.end(), '\n')) - 1;
  EXPECT_NE(first_line.find("的" + std::to_string(lines_in(whole_day) - pane_lines) + "行"), std::string::npos) << first_line;
  const std::string saved = save_log(*window_, path("saved.txt"));
  EXPECT_EQ(saved, whole_day);
  EXPECT_NE(saved.find(" 烧录记录 0\n"), std::string::npos);
  EXPECT_NE(saved.find(" 烧录记录 9999\n"), std::string::npos);
  EXPECT_EQ(saved.find("窗格已移走"), std::string::npos) << "the note is the pane's alone";
}

// Past its bound the session log is moved aside once and begun again, never growing beyond the
// bound; Save log then holds the newest lines of both, after a line that counts those deleted.
TEST_F(WindowTest, SessionLogRotatesAtItsBound) {
  StartOptions options;
  options.log_file = path("day.log");
  options.session_log_bound = 20000;
  start(options);
  headless(window_->dialog()).set_visible(true);
  for (int i = 0; i < 4000; ++i) ui_log(*window_, "line %d", i);
  const std::string session = window_->session_log_path();
  const std::string aside = session + ".1";
  ASSERT_TRUE(fs::exists(fs::u8path(aside)));
  EXPECT_LE(fs::file_size(fs::u8path(session)), 20000u);
  EXPECT_LE(fs::file_size(fs::u8path(aside)), 20000u);

  const std::string whole_day = read_text(path("day.log"));
  const std::string both = read_text(aside) + read_text(session);
  const std::string saved = save_log(*window_, path("saved.txt"));
  const std::string deleted = saved.substr(0, saved.find('\n') + 1);
  EXPECT_NE(deleted.find("行超出会话日志的大小上限"), std::string::npos) << deleted;
  const std::string kept = saved.substr(deleted.size());
  EXPECT_EQ(kept, both);
  EXPECT_NE(kept.find(" line 3999\n"), std::string::npos);
  // Every line deleted is counted: the kept ones and the count make the day.
  const int counted = std::stoi(deleted.substr(deleted.find("的") + 3));
  EXPECT_EQ(counted + lines_in(kept), lines_in(whole_day));
}

// The folder keeps the newest runs' logs: the oldest go (with their moved-aside parts) as a
// run begins, and a folder that cannot be made is said in the log, the run going on.
TEST_F(WindowTest, SessionLogFolderKeepsTheLastRuns) {
  fs::create_directories(fs::u8path(path("logs")));
  for (int day = 1; day <= 12; ++day) std::ofstream(fs::u8path(path(old_session(day))));
  std::ofstream(fs::u8path(path(old_session(1) + ".1")));
  std::ofstream(fs::u8path(path("logs/other.txt")));
  start();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::u8path(path("logs")))) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), size_t(DIREDAROvo::SESSION_LOGS_KEPT + 1)) << "the newest 9, this run's and other.txt";
  EXPECT_EQ(left.front(), "other.txt");
  EXPECT_EQ("logs/" + left[1], old_session(4));
  stop();

  std::ofstream(fs::u8path(path("not-a-folder")));
  StartOptions options;
  options.session_log_dir = path("not-a-folder");
  start(options);
  EXPECT_TRUE(window_->session_log_path().empty());
  EXPECT_NE(log().find("会话日志无法打开: " + path("not-a-folder")), std::string::npos) << log();
  for (int i = 0; i < 4200; ++i) ui_log(*window_, "x");
  EXPECT_NE(log().find("未另存"), std::string::npos);
}

// The About box names this run's session log.
TEST_F(WindowTest, AboutBoxNamesTheSessionLog) {
  start();
  auto& dialog = headless(window_->dialog());
  dialog.set_visible(true);
  dialog.someone_to_ask = true;
  std::vector<std::string> labels;
  dialog.answer_modal = [&](const platform::DialogTemplate& box) {
    for (const platform::ControlTemplate& c : box.controls) labels.push_back(c.text);
  };
  ASSERT_TRUE(dialog.choose(res::ID_ABOUT));
  EXPECT_NE(std::find(labels.begin(), labels.end(), window_->session_log_path()), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), std::string("会话日志:")), labels.end());
}

}  // namespace
}  // namespace app_test
