// What the window shows: the result of the last chip operation, the values of the file now
// loaded, the log's history, the path in use, and start-up lines that name the real cause.

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTcpSocket>
#include <QTabBar>
#include <QTest>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <memory>

#include "../image/image_test_support.h"
#include "app/log_view.h"
#include "i18n/i18n.h"
#include "image/hex_fault.h"
#include "image/hex_parser.h"
#include "app/window_messages.h"
#include "log/log.h"
#include "desktop/qt/icons.h"
#include "res/templates.h"
#include "platform/profile.h"
#include "window_fixture.h"

namespace {

using image_test::END_RECORD;
using image_test::word_record;

// Binary mode keeps each "\r\n" as given, and an existing file is replaced. The stream is a
// temporary, closed at the end of the statement, so the text is on disk before the window is told
// to read it.
void write_file(const QString& path, const std::string& text) {
  std::ofstream(path.toStdString(), std::ios::binary) << text;
}
// A file that cannot be opened gives a marker text instead of an empty string, so a failed
// comparison shows that the file was missing and not just empty.
std::string read_file(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<unreadable>");
}
// Two program words at 0, then the three configuration words at 0x2000. The end record matters: a
// file without one fails to load, as a case below shows.
std::string hex_with_config(uint16_t w0, uint16_t w1, uint16_t w2) {
  return word_record(0, {0x2801, 0x3000}) + word_record(0x2000, {w0, w1, w2}) + END_RECORD;
}
// 1K mode, position 1; 8K mode; 2K mode with position code 2, which names no position.
const std::string hex_1k_position_1 = hex_with_config(0x3FFF, 0x2000, 0x1F00);
const std::string hex_8k = hex_with_config(0x3FFF, 0x3FFF, 0x3FFF);
const std::string hex_2k_no_position = hex_with_config(0x3FFF, 0x0100, 0x0200);

// The messages of the last n log lines, without their time stamps.
std::vector<std::string> last_messages(const std::string& text, size_t n) {
  // Walks backwards from the end of the text, which must end in "\r\n", with a stamp of 8
  // characters and a space before each message. For two lines of 12 characters, "12:00:00 A" and
  // "12:00:01 B" with their line ends, end starts at 24, the break at 10 is found, and "B" is cut
  // from 21. The next round finds no break, takes "A" from 9 and stops.
  std::vector<std::string> lines;
  size_t end = text.size();
  while (lines.size() < n && end >= 2) {
    // The line's own "\r\n" stands at end - 2. Searching from end - 3 skips it and finds the break
    // before the line.
    const size_t start = text.rfind("\r\n", end - 3);
    const size_t from = start == std::string::npos ? 0 : start + 2;
    // Inserting at the front keeps the oldest of the lines first, though they are found newest
    // first.
    lines.insert(lines.begin(), text.substr(from + 9, end - 2 - from - 9));
    if (start == std::string::npos) break;
    end = from;
  }
  return lines;
}

// The widget must be a QLabel; for another type the cast gives null.
QString text_of(QWidget* widget) { return qobject_cast<QLabel*>(widget)->text(); }
// Takes the window as an argument because one test looks at a second window beside the fixture's
// own.
QLineEdit* path_edit(DIREDAROvo& w) { return qobject_cast<QLineEdit*>(widgets(w.dialog()).widget(res::IDC_FILE_PATH)); }

// What the window shows, on the real widgets.
class DisplayTest : public WindowTest {
protected:
  // Hides the fixture's start, whose default is a headless window: these tests read geometry,
  // pixels and focus, which need Qt widgets.
  void start(StartOptions options = {}) { WindowTest::start(std::move(options), Widgets::Qt); }
  QWidget* control(int id) { return widgets(window_->dialog()).widget(id); }
  // The controls of the ISP page are looked up through the page's own controls, not through the
  // main dialog as in control().
  QWidget* isp_item(int id) { return widgets(window_->isp().controls()).widget(id); }
  // As the user selects a tab: the tab bar's own change.
  void select_tab(int index) { control(res::IDC_TAB)->findChild<QTabBar*>()->setCurrentIndex(index); }
  QString cksum() { return text_of(control(res::IDC_CKSUM)); }
  QString fuse(int id) { return text_of(widgets(window_->fuse().controls()).widget(id)); }
  // Every label of the configuration page reads as no value.
  bool fuse_shows_no_values() {
    // Goes by the page's template, so a label added there is checked without a change here.
    // Controls of other kinds are skipped; a label passes when its text ends in "--", as
    // "OTP_KMOD:--" does.
    for (const platform::ControlTemplate& c : res::fuse_page().controls)
      if (c.kind == platform::ControlKind::Label && !fuse(c.id).endsWith("--")) return false;
    return true;
  }
};

// ---- The result ----

TEST_F(DisplayTest, ResultIsSeenInThePageAndTellsNoResultPassAndFailApart) {
  start();
  // A Qt widget counts as visible only when its ancestors are shown too, so the window has to be
  // shown before isVisible() is asked.
  window_->dialog().set_visible(true);
  QWidget& tabs = *control(res::IDC_TAB);
  QWidget* result = isp_item(res::IDC_RESULT);
  QWidget* word = isp_item(res::IDC_RESULT_TEXT);
  for (QWidget* part : {result, word}) {
    EXPECT_TRUE(part->isVisible());
    // isVisible() stays true for a widget that its parent cuts off, so its rectangle is also
    // mapped into the tab control's coordinates and must lie wholly inside.
    EXPECT_TRUE(tabs.rect().contains(QRect(part->mapTo(&tabs, QPoint(0, 0)), part->size())))
        << "below the page's visible part";
  }

  struct State {
    const char* name;
    unsigned msg;  // 0: none sent
    int icon;
    const char* word;
  };
  // The order matters. "No result" can be seen only before a message is sent, and "pass" comes
  // last because the refused burn at the end of the test must replace it.
  const State states[] = {
      {"no result yet", 0, res::IDI_NO_RESULT, "尚无结果"},
      {"fail", app::MSG_SHOW_FAIL, res::IDI_FAIL, "失败"},
      {"pass", app::MSG_SHOW_PASS, res::IDI_PASS, "通过"},
  };
  // Pictures of the whole tab control, one for each state, compared pairwise below: 0 with 1, 0
  // with 2, 1 with 2. Different icon ids alone would not prove that the user sees a difference.
  std::vector<QImage> seen;
  for (const State& s : states) {
    SCOPED_TRACE(s.name);
    if (s.msg) window_->window().send(s.msg);
    EXPECT_EQ(result->property("vuv_icon").toInt(), s.icon);
    EXPECT_EQ(text_of(word), QString::fromUtf8(s.word));
    seen.push_back(tabs.grab().toImage());
  }
  for (size_t i = 0; i < seen.size(); ++i)
    for (size_t j = i + 1; j < seen.size(); ++j)
      EXPECT_NE(seen[i], seen[j]) << states[i].name << " and " << states[j].name << " look alike";

  // The connection lamp is not green like a pass.
  const int lamp_hue = platform::load_icon(res::IDI_STATE).pixmap(32).toImage().pixelColor(16, 6).hsvHue();
  // Both icons are sampled at the same point, in the middle near the top of a 32 pixel picture.
  const int pass_hue = platform::load_icon(res::IDI_PASS).pixmap(32).toImage().pixelColor(16, 6).hsvHue();
  // Hue is an angle, so the shorter way round the circle counts: hues 350 and 10 differ by 340 one
  // way and by 360 - 340 = 20 the other, and 20 is the distance taken.
  EXPECT_GT(std::min(std::abs(lamp_hue - pass_hue), 360 - std::abs(lamp_hue - pass_hue)), 60);

  // A new burn attempt refused because its file is missing replaces the pass with a failure.
  window_->window().send(app::MSG_START_DOWNLOAD);
  EXPECT_EQ(result->property("vuv_icon").toInt(), res::IDI_FAIL);
}

// ---- The configuration page and CKSUM show the file now loaded, or nothing ----

class StaleDisplay;
// The steps take the fixture by reference, while the fixture derives from a template over this
// struct. The forward declaration above breaks that circle. When otp_mode is null, kmod is not
// looked at.
struct StaleCase {
  const char* name;
  std::function<void(StaleDisplay&)> steps;
  const char* otp_mode;  // nullptr: every label reads as no value
  const char* kmod;
  // CKSUM as shown: no file loaded yet, a file that cannot be burned ("--"), or a sum.
  const char* cksum = "CKSUM: 0x";
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const StaleCase& c, std::ostream* out) { *out << c.name; }

// The steps are lambdas outside the class and cannot reach the protected members, so what they
// need is made public here.
class StaleDisplay : public DisplayTest, public ::testing::WithParamInterface<StaleCase> {
public:
  // Writes the file before choosing it, as the window may read it at once. The same name used
  // again overwrites the earlier file.
  void choose(const char* name, const std::string& hex) {
    write_file(path(name), hex);
    window_->choose_file(spath(name));
  }
  DIREDAROvo& window() { return *window_; }
  using DisplayTest::select_tab;
};

TEST_P(StaleDisplay, ShowsOnlyTheFileNowLoaded) {
  const StaleCase& c = GetParam();
  start();
  // A failed ASSERT inside a step leaves only that lambda; the checks below still run and may
  // report more failures.
  c.steps(*this);
  // Compares the beginning only, so a case with plain "CKSUM:" leaves open what follows, and one
  // with "CKSUM: 0x" asks for a sum without fixing its value.
  EXPECT_TRUE(cksum().startsWith(c.cksum)) << cksum().toStdString();
  if (!c.otp_mode) {
    EXPECT_TRUE(fuse_shows_no_values());
    return;
  }
  EXPECT_EQ(fuse(1025), c.otp_mode);
  EXPECT_EQ(fuse(res::IDC_KMOD), c.kmod);
  EXPECT_EQ(fuse(res::IDC_CRYSTAL), res::CRYSTAL_TEXT);
}

// The last lambda makes the case's name part of the test's name, where GoogleTest takes letters,
// digits and underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleDisplay,
    ::testing::Values(
        StaleCase{"NothingLoadedYet", [](StaleDisplay&) {}, nullptr, nullptr, "CKSUM:"},
        StaleCase{"LoadFailsAfterAGoodOne",
                  [](StaleDisplay& t) {
                    // The first load has to succeed, so that there are values on display which the
                    // failing load must clear.
                    t.choose("a.hex", hex_1k_position_1);
                    ASSERT_EQ(t.window().send_load(), 0);
                    // The record itself is valid: 04 + 01 + 28 is 2D in hex, and 100 - 2D gives
                    // the checksum D3. So the load fails for the missing end record and not for a
                    // damaged line.
                    t.choose("a.hex", ":0400000001280000D3\r\n");  // no end record
                    EXPECT_EQ(t.window().send_load(), 1);
                  },
                  nullptr, nullptr, "CKSUM: --"},
        StaleCase{"AnotherFileChosenElsewhere",
                  [](StaleDisplay& t) {
                    t.choose("a.hex", hex_1k_position_1);
                    ASSERT_EQ(t.window().send_load(), 0);
                    // The second file is chosen but not loaded. The values of the first must go
                    // all the same, since they no longer belong to the path in use.
                    t.choose("b.hex", hex_8k);
                  },
                  nullptr, nullptr, "CKSUM:"},
        StaleCase{"FileChosenOnTheConfigurationPage",
                  [](StaleDisplay& t) {
                    // The page has to be open before the file is chosen. No load is sent in this
                    // case, so the choice alone must fill the labels and the sum.
                    t.select_tab(1);
                    t.choose("a.hex", hex_1k_position_1);
                  },
                  "OTP_MODE:1K", "OTP_KMOD:1"},
        StaleCase{"PositionTheFileDoesNotDecode",
                  [](StaleDisplay& t) {
                    t.choose("a.hex", hex_1k_position_1);
                    ASSERT_EQ(t.window().send_load(), 0);
                    t.choose("b.hex", hex_2k_no_position);
                    // The load succeeds and the mode is known; it is the position that reads as
                    // "--", and with it the sum.
                    ASSERT_EQ(t.window().send_load(), 0);
                  },
                  "OTP_MODE:2K", "OTP_KMOD:--", "CKSUM: --"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplayTest, CksumFollowsTheFileAtEveryLoad) {
  start();
  write_file(path("a.hex"), hex_1k_position_1);
  window_->choose_file(spath("a.hex"));
  ASSERT_EQ(window_->send_load(), 0);
  const QString first = cksum();
  ASSERT_TRUE(first.startsWith("CKSUM: 0x"));
  // The path stays the same and the program words too; only the configuration words differ. A sum
  // remembered by path, or one that ignored the configuration, would not change.
  write_file(path("a.hex"), hex_8k);  // rebuilt in place
  ASSERT_EQ(window_->send_load(), 0);
  EXPECT_NE(cksum(), first);
  EXPECT_TRUE(cksum().startsWith("CKSUM: 0x"));
}

// A broken file: the line users look for, then where and why in the chosen language.
TEST_F(DisplayTest, ABrokenHexFileIsNamedWithItsLineAndReason) {
  const struct {
    const char* language;
    std::string hex;
    const char* where;  // after the path
  } cases[] = {
      {"zh", word_record(0, {0x2801}), ":2: 记录开头没有':'"},
      {"en", word_record(0, {0x2801}), ":2: no ':' where a record begins"},
      {"zh", word_record(0, {0x2801}) + ":0400000001G8\r\n", ":2: 记录提前结束或含有非十六进制字符"},
      {"en", word_record(0, {0x2801}) + ":0400000001G8\r\n",
       ":2: the record ends early or holds a character that is not a hex digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + c.where);
    StartOptions options;
    options.language = c.language;
    start(options);
    write_file(path("坏 文件.hex"), c.hex);
    window_->choose_file(spath("坏 文件.hex"));
    EXPECT_EQ(window_->send_load(), 1);
    // The first of the two lines is the same in both languages; only the reason after the path and
    // line number is translated.
    EXPECT_EQ(last_messages(log(), 2), (std::vector<std::string>{"Error Hex file !!!!", spath("坏 文件.hex") + c.where}));
    EXPECT_EQ(cksum(), "CKSUM: --");
    // Ends this window before the next is made. Without it, start() would build the new host while
    // the old one still lives, because the old one is released only on assignment.
    stop();
  }
}

// Every reason the parser gives reads in Chinese in the Chinese window and as the parser (and
// vuv-image) says it in the English one.
TEST(HexFault, EveryReasonOfTheParserIsTranslated) {
  // Each record must stop the parser for a reason of its own. The third holds 16 bytes from
  // 0xFFF8, so it would end at 0x10008, past the limit.
  const std::string records[] = {
      "",                          // no ':' where a record begins
      ":0G\n",                     // count, address or type not hex
      ":10FFF800" + std::string(32, '0') + "00\n",  // past 0x10000
      ":00000006FA\n",             // unknown type
      ":0100000400FB\n",           // an address record of one byte
      ":0200000400\n",             // ends early
      ":0100000000FFx\n",          // no line end
  };
  std::set<std::string> reasons;
  for (const std::string& text : records) {
    image::ImageBuffer buffer;
    const image::HexResult r = image::parse_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, buffer);
    ASSERT_NE(r.error, image::HexError::none) << text;
    reasons.insert(r.error_reason);
    // The language is a global setting read when the reason is looked up, so one parse result can
    // be checked in both languages.
    i18n::set_language(i18n::Language::Chinese);
    EXPECT_STRNE(image::hex_fault_reason(r.error_reason), r.error_reason) << r.error_reason;
    i18n::set_language(i18n::Language::English);
    EXPECT_STREQ(image::hex_fault_reason(r.error_reason), r.error_reason);
  }
  // The setting outlives this test, so it goes back to Chinese, the language the window tests
  // expect by default.
  i18n::set_language(i18n::Language::Chinese);
  // A set drops duplicates: if two of the seven records gave the same reason, only six would be
  // left.
  EXPECT_EQ(reasons.size(), std::size(records)) << "each record shows another reason";
}

// ---- The window's size ----

// The template's size is the first and the smallest; a larger window gives its room to the path
// and the log, whose long lines wrap and are read whole.
TEST_F(DisplayTest, TheLogTakesTheRoomOfALargerWindowAndWrapsLongLines) {
  start();
  QDialog* window = widgets(window_->dialog()).window();
  window_->dialog().set_visible(true);
  QApplication::processEvents();
  const QSize first = window->size();
  EXPECT_EQ(window->minimumSize(), first);
  // Taken before the resize, as the later positions are stated relative to these.
  const QRect log0 = control(res::IDC_LOG)->geometry(), browse0 = control(res::IDC_BROWSE)->geometry(),
              path0 = control(res::IDC_FILE_PATH)->geometry(), tab0 = control(res::IDC_TAB)->geometry(),
              status0 = control(res::IDC_STATUS)->geometry();
  window->resize(first + QSize(300, 200));
  QApplication::processEvents();
  // adjusted() moves the right and bottom edges, so the log grows by 300 and 200; translated() in
  // the next lines moves a control without changing its size.
  EXPECT_EQ(control(res::IDC_LOG)->geometry(), log0.adjusted(0, 0, 300, 200));
  EXPECT_EQ(control(res::IDC_BROWSE)->geometry(), browse0.translated(300, 0));
  EXPECT_EQ(control(res::IDC_FILE_PATH)->geometry(), path0.adjusted(0, 0, 300, 0));
  EXPECT_EQ(control(res::IDC_STATUS)->geometry(), status0.translated(0, 200).adjusted(0, 0, 300, 0));
  EXPECT_EQ(control(res::IDC_TAB)->geometry(), tab0);
  // Asks for less than the minimum. The window must stop at its first size, and the log must come
  // back to its exact first place, with no drift from growing and shrinking.
  window->resize(first - QSize(100, 100));
  QApplication::processEvents();
  EXPECT_EQ(window->size(), first) << "never smaller than the template";
  EXPECT_EQ(control(res::IDC_LOG)->geometry(), log0);

  auto* pane = qobject_cast<QPlainTextEdit*>(control(res::IDC_LOG));
  ui_log(*window_, "%s", std::string(400, 'x').c_str());
  QApplication::processEvents();
  EXPECT_EQ(pane->horizontalScrollBar()->maximum(), 0) << "no line runs past the edge";
  // The log text ends in a line break, so the last block is empty and the long line is the block
  // before it. More than one layout line in that block means it was wrapped.
  EXPECT_GT(pane->document()->lastBlock().previous().layout()->lineCount(), 1);
}

// ---- The log keeps its history and can be kept ----

TEST_F(DisplayTest, SaveLogWritesWhatThePaneShows) {
  struct Case {
    const char* name;
    bool from_pane_menu;
    const char* file;
    const char* logged;
  };
  const Case cases[] = {
      {"menu bar", false, "bar.txt", " 日志已保存: "},
      {"pane menu", true, "pane.txt", " 日志已保存: "},
      {"folder missing", false, "missing/x.txt", " 日志保存失败: "},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the file dialog. The lambda refers to the current case, so it is set anew in
    // each round.
    window_->ask_log_path = [&] { return spath(c.file); };
    // Taken before the save, because the save logs a line of its own that is not in the written
    // file.
    const std::string shown = logging::PaneText::visible(log());
    QAction* save = nullptr;
    // Declared outside the branch because the menu must still exist when its action is triggered
    // below.
    std::unique_ptr<QMenu> pane_menu;
    if (c.from_pane_menu) {
      pane_menu.reset(widgets(window_->dialog()).context_menu(res::IDC_LOG, QPoint(1, 1)));
      for (QAction* a : pane_menu->actions())
        if (a->data().toInt() == res::ID_SAVE_LOG) save = a;
    } else {
      QMenu* system = widgets(window_->dialog()).menu_bar()->actions().first()->menu();
      // Opening the menu by hand would emit this signal. Emitting it here lets whatever is
      // connected to it run before the action's state is read.
      emit system->aboutToShow();
      for (QAction* a : system->actions())
        if (a->data().toInt() == res::ID_SAVE_LOG) save = a;
    }
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->isEnabled());
    save->trigger();
    // Compared as std::string, since == on two character pointers would compare addresses.
    if (c.logged == std::string(" 日志已保存: ")) {
      // A date line first: the pane shows times only.
      EXPECT_EQ(read_file(path(c.file)), date_line(platform::local_time()) + "\n" + shown);
      EXPECT_NE(shown.find(" VUV V0.008 Start\n\t确认电脑与仿真器通过USB线连接.\n"), std::string::npos);
    }
    EXPECT_NE(log().rfind(c.logged), std::string::npos) << log();
  }
}

// The pane shows times only; the log file and a saved log say the date first and at midnight.
TEST_F(DisplayTest, LogFileAndSavedLogCarryTheDateAndEachDayChange) {
  std::atomic<int> day = 14;
  // Set up before the window starts, so that the first logged line already falls on the 14th. The
  // time stays at 23:59:59 throughout, so only the date can reveal the new day.
  platform::ScopedClock clock(nullptr, [&] { return platform::LocalTime{23, 59, 59, 2026, 12, day.load()}; });
  StartOptions options;
  options.log_file = spath("vuv.log");
  start(options);
  ui_log(*window_, "before midnight");
  day = 15;
  ui_log(*window_, "after midnight");
  window_->ask_log_path = [&] { return spath("saved.txt"); };
  window_->on_command(res::ID_SAVE_LOG);
  for (const char* name : {"vuv.log", "saved.txt"}) {
    SCOPED_TRACE(name);
    const std::string text = read_file(path(name));
    EXPECT_TRUE(text.starts_with("---- 2026-12-14 ----\n23:59:59 VUV V0.008 Start\n")) << text;
    EXPECT_NE(text.find(" before midnight\n---- 2026-12-15 ----\n23:59:59 after midnight\n"), std::string::npos) << text;
  }
  EXPECT_EQ(log().find("----"), std::string::npos) << "the pane as it was";
}

TEST_F(DisplayTest, LogFileGetsEveryLineAfterWhatItHeld) {
  write_file(path("vuv.log"), "earlier run\n");
  StartOptions options;
  options.log_file = spath("vuv.log");
  start(options);
  // Two different ways into the log, set_log_text and worker_log; the lines of both must reach the
  // file.
  set_log_text(window_->log_pane(), "发送错误!\n");
  worker_log(window_->log_pane(), "next");
  const std::string file = read_file(path("vuv.log"));
  EXPECT_TRUE(file.starts_with("earlier run\n")) << file;
  EXPECT_NE(file.find(" VUV V0.008 Start\n"), std::string::npos) << file;
  // Past the text the file held before, the rest must be one date line and then just what the pane
  // shows, with nothing lost or doubled.
  EXPECT_EQ(file.substr(std::string("earlier run\n").size()),
            date_line(platform::local_time()) + "\n" + logging::PaneText::visible(log()));
}

TEST_F(DisplayTest, LogFileThatCannotBeOpenedIsSaidAndTheWindowRuns) {
  StartOptions options;
  options.log_file = spath("missing/vuv.log");
  start(options);
  EXPECT_NE(log().find(" 日志文件无法打开: " + path("missing/vuv.log").toStdString()), std::string::npos) << log();
  // A log file that fails to open does not stop the start-up, unlike a listener that fails, after
  // which the timer does not run.
  EXPECT_TRUE(window_->timer_running());
}

// ---- Start-up says why the debugger listener failed ----

TEST_F(DisplayTest, ListenerFailureNamesItsCause) {
  start();
  // The first window must really hold the port, or the first case below would find it free. It
  // stays open for the whole test.
  ASSERT_TRUE(window_->listening());
  const uint16_t taken = window_->listen_port();
  struct Case {
    const char* name;
    const char* listen;          // command line; nullptr: the settings file's
    const char* settings_listen; // DebuggerListenAddress in the settings file
    std::string cause;
  };
  const Case cases[] = {
      {"port held by another VUV", "127.0.0.1", nullptr,
       "调试器端口" + std::to_string(taken) + "已被占用，可能已有一个VUV在运行!"},
      {"address not on this computer", "192.0.2.1", nullptr, "本机没有地址192.0.2.1，不能在该地址监听调试器!"},
      {"address that is none", nullptr, "999.1.1.1", "调试器监听地址无效: 999.1.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second window gets its own folder, so the settings written for a case do not touch those
    // of the first window.
    QTemporaryDir other_dir;
    StartOptions other;
    other.program_dir = other_dir.path().toStdString();
    other.settings_dir = other_dir.path().toStdString();
    other.port = taken;
    other.with_hid = false;
    other.socket_dir = other_dir.filePath("sockets").toStdString();
    if (c.listen) other.listen_address = c.listen;
    // Written before the host is made, since the listener is set up during its start.
    if (c.settings_listen)
      platform::write_profile_string(other_dir.filePath("ZUVEroz.ini").toStdString(), "VIDEvezi",
                                     "DebuggerListenAddress", c.settings_listen);
    // Made directly and not through start(), which would replace the fixture's window and release
    // the port.
    WindowHost host(other, Widgets::Qt);
    DIREDAROvo& second = host.window();
    EXPECT_EQ(last_messages(second.log_pane().text(), 2),
              (std::vector<std::string>{"仿真器初始化失败！ERROR_40!", c.cause}));
    EXPECT_FALSE(second.listening());
    EXPECT_FALSE(second.timer_running());
    EXPECT_EQ(path_edit(second)->text(), QString());
  }
}

// ---- The path edit shows the path in use, and takes a typed one ----

TEST_F(DisplayTest, TypedPathIsTakenOrThePathInUseShownAgain) {
  struct Case {
    const char* name;
    QString typed;
    bool by_enter;  // else by leaving the edit
    bool taken;
  };
  start();
  window_->dialog().set_visible(true);
  write_file(path("typed.hex"), hex_8k);
  write_file(path("in-use.hex"), hex_8k);
  const QString in_use = path("in-use.hex");
  const Case cases[] = {
      {"existing file, Enter", path("typed.hex"), true, true},
      {"missing file, leaving", path("missing.hex"), false, false},
      {"a folder, Enter", dir_.path(), true, false},
      {"nothing, leaving", QString(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins from the same path in use, because the case before may have changed it.
    window_->choose_file(in_use.toStdString());
    QLineEdit* edit = path_edit(*window_);
    edit->setFocus();
    edit->selectAll();
    // Typing replaces the selected text. Typing an empty string would send no key and leave the
    // old path in place, so Delete clears it.
    if (!c.typed.isEmpty()) QTest::keyClicks(edit, c.typed);
    else QTest::keyClick(edit, Qt::Key_Delete);
    if (c.by_enter) {
      QTest::keyClick(edit, Qt::Key_Return);
    } else {
      // The event is sent straight to the edit, so leaving it does not depend on the window system
      // moving the focus.
      QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
      QApplication::sendEvent(edit, &out);
    }
    const QString expected = c.taken ? c.typed : in_use;
    EXPECT_EQ(window_->emulation_file_path(), expected.toStdString());
    EXPECT_EQ(edit->text(), expected) << "the edit shows the path in use";
    // The settings file must agree with the edit: a refused path must not be stored for the next
    // start.
    EXPECT_EQ(platform::read_profile_string(path("ZUVEroz.ini").toStdString(), "VIDEvezi", "FileOpenPath", ""),
              expected.toStdString());
    if (!c.taken) {
      EXPECT_TRUE(log().ends_with(" 输入的文件不存在: " + c.typed.toStdString() + " (仍使用原来的仿真文件)\r\n")) << log();
    }
  }
}

TEST_F(DisplayTest, LongPathIsKeptWhole) {
  // The length comes from many nested folders, because Linux file systems commonly limit a single
  // name to 255 bytes.
  QString folder = dir_.path();
  while (folder.size() < 300) folder += "/一个很长的文件夹名字_a_long_folder_name";
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = folder + "/prog.hex";
  write_file(file, hex_8k);

  StartOptions options;
  options.program_dir = folder.toStdString();
  start(options);
  EXPECT_TRUE(QFile::exists(folder + "/ZUVEroz.ini")) << "the settings beside the program";
  window_->choose_file(file.toStdString());
  EXPECT_EQ(window_->emulation_file_path(), file.toStdString());
  EXPECT_EQ(path_edit(*window_)->text(), file);
  EXPECT_EQ(window_->send_load(), 0) << log();

  // No file is chosen after the second start, so the path it shows can come only from the settings
  // file.
  stop();
  start(options);
  EXPECT_EQ(window_->emulation_file_path(), file.toStdString()) << "read back whole";
}

// ---- The program's own options ----

TEST(VuvProgram, ListenAndPortAreSaidOrRefused) {
  struct Case {
    const char* name;
    QStringList arguments;
    int exit_code;           // -1: still running
    const char* says;        // on stdout (running) or stderr (ended)
  };
  const Case cases[] = {
      {"--listen with no address", {"--listen", "999.1.1.1"}, 2, "vuv: --listen takes an IPv4 or IPv6 address"},
      {"--port 0", {"--port", "0"}, -1, "vuv: listening for debuggers on port "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for the program and its settings file.
    QTemporaryDir folder;
    // The program is copied so that the settings file beside it is its own, apart from the build
    // folder and from the other case.
    ASSERT_TRUE(QFile::copy(VUV_PROGRAM, folder.filePath("vuv")));
    QFile(folder.filePath("vuv")).setPermissions(QFileDevice::ExeOwner | QFileDevice::ReadOwner);
    QProcess vuv;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", folder.path());
    // Lets the program run on a machine without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    vuv.setProcessEnvironment(env);
    vuv.start(folder.filePath("vuv"), QStringList{"--no-hid"} + c.arguments);
    ASSERT_TRUE(vuv.waitForStarted(10000));
    if (c.exit_code >= 0) {
      ASSERT_TRUE(vuv.waitForFinished(20000));
      EXPECT_EQ(vuv.exitCode(), c.exit_code);
      EXPECT_TRUE(vuv.readAllStandardError().startsWith(c.says));
      continue;
    }
    // Output may arrive in pieces, so it is gathered until the first line is whole; a number cut
    // short would name another port.
    QByteArray out;
    while (!out.contains('\n') && vuv.waitForReadyRead(20000)) out += vuv.readAllStandardOutput();
    ASSERT_TRUE(out.startsWith(c.says)) << out.toStdString();
    // Takes what follows the known words: "port 41234" and its line end give 41234. Text that is
    // no number gives 0, which the next check refuses.
    const uint port = out.mid(int(strlen(c.says))).trimmed().toUInt();
    ASSERT_NE(port, 0u);
    QTcpSocket debugger;
    debugger.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_TRUE(debugger.waitForConnected(10000)) << "the port said is the one listened on";
    // This case has no end of its own. Waiting after the kill lets the process go before its
    // folder is removed.
    vuv.kill();
    vuv.waitForFinished(10000);
  }
}

}  // namespace
