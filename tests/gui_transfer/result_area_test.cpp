// The result area on real widgets after each way a burn ends: the icon, the whole reason under
// the word broken at words into the lines the label's font fits, and in the tooltips.
// With VUV_RESULT_SHOTS naming a folder, the refusal and the cut-off rows also save a picture of
// the page there (result-<row>[-en].png) with the reason's tooltip drawn where it opens.

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QToolTip>

#include <algorithm>
#include <cstdlib>

#include "app/result_line.h"
#include "app/window_messages.h"
#include "i18n/i18n.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace gui_transfer {
namespace {

constexpr uint32_t SEED = 90;

struct Row {
  const char* name;
  Place place;
  std::array<uint16_t, 3> config;  // the file's configuration words (the place's unless set)
  const char* scenario;
  int icon;
  const char* says_zh;  // what the whole reason holds
  const char* says_en;
};

constexpr std::array<uint16_t, 3> PLACE_CONFIG{};
const Row ROWS[] = {
    {"burned", P4K_0, PLACE_CONFIG, "", res::IDI_PASS, "已烧录4K模式位置0，CKSUM 0x", "Burned 4K mode position 0, CKSUM 0x"},
    {"refused", P4K_0, {0x3FFF, 0x19FF, 0x02FF}, "", res::IDI_FAIL, "配置字没有选出烧录位置，不能烧录!",
     "the configuration words select no burn position; not burned!"},
    {"verify-failed", P4K_0, PLACE_CONFIG, "[faults]\nblock.1 = 43\n", res::IDI_FAIL, "芯片MAIN 校验错误!，地址0x",
     "Chip MAIN verification error!, at 0x"},
    {"timed-out", P4K_0, PLACE_CONFIG, "[faults]\notp_init = silent\n", res::IDI_FAIL, "等待仿真器应答超时: OTP初始化",
     "Timed out waiting for the emulator: OTP initialise"},
    {"cut-off", P8K, PLACE_CONFIG, "[faults]\nunplug_after_pieces = 40\n", res::IDI_FAIL, "芯片可能已部分写入",
     "the chip may be partly written"},
    // Before the first burn command: whichever of the send's failure and the removal is heard
    // first, the chip was not written.
    {"emulator-gone", P4K_0, PLACE_CONFIG, "[faults]\nunplug_after_pieces = 2\n", res::IDI_FAIL, "芯片未写入",
     "written"},
};

struct Case {
  const Row* row;
  bool english;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.row->name << (c.english ? " en" : " zh"); }

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Row& row : ROWS)
    for (bool english : {false, true}) all.push_back({&row, english});
  return all;
}

class ResultArea : public TransferTest, public ::testing::WithParamInterface<Case> {
protected:
  QWidget* item(int id) { return platform_widgets().widget(id); }
  platform::QtDialog& platform_widgets() { return widgets(window_->isp().controls()); }

  // The page with the reason's tooltip drawn under the reason, as it opens on hover.
  void save_picture(const std::string& name) {
    const char* folder = std::getenv("VUV_RESULT_SHOTS");
    if (!folder) return;
    QWidget* top = widgets(window_->dialog()).window();
    QWidget* reason = item(res::IDC_RESULT_REASON);
    const QPoint at = reason->mapTo(top, QPoint(0, reason->height() + 4));
    // The first tip of a process opens only after Qt has made its window: ask until it is seen.
    auto tip_shown = [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) return true;
      return false;
    };
    for (int tries = 0; tries < 5 && !tip_shown(); ++tries) {
      QToolTip::showText(reason->mapToGlobal(QPoint(0, reason->height() + 4)), reason->toolTip(), reason);
      QTest::qWait(200);
    }
    EXPECT_TRUE(tip_shown());
    QImage shot = top->grab().toImage();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QTipLabel") && w->isVisible()) {
        QPainter painter(&shot);
        const int x = std::min(at.x(), std::max(0, shot.width() - w->width()));
        painter.drawPixmap(x, at.y(), w->grab());
      }
    QToolTip::hideText();
    ASSERT_TRUE(shot.save(QString::fromUtf8(folder) + "/result-" + QString::fromStdString(name) + ".png"));
  }
};

TEST_P(ResultArea, ShowsTheWholeReasonInLinesThatFitAndInTheTooltips) {
  const Row& row = *GetParam().row;
  const bool english = GetParam().english;
  // Real time on Qt's loop: only the row whose emulator falls silent waits for the short
  // time-out; every other keeps the ample one, which a loaded machine never meets.
  const bool silent = std::string_view(row.scenario).find("silent") != std::string_view::npos;
  start_with_emulator(row.scenario, silent ? SHORT_TIMEOUT : FAST, Widgets::Qt);
  window_->message_box = [](const std::string&) {};
  window_->set_language(english ? i18n::Language::English : i18n::Language::Chinese);
  window_->dialog().set_visible(true);
  choose_hex(row.place, SEED);
  if (row.config != PLACE_CONFIG) {
    write_file(path("prog.hex"), QByteArray::fromStdString(hex_text(program_words(SEED), row.config)));
    window_->choose_file(spath("prog.hex"));
  }
  run(app::MSG_START_DOWNLOAD);
  // A removal is heard after the sender's end at times; the reason it brings is as whole.
  if (std::string_view(row.name) == "emulator-gone" || std::string_view(row.name) == "cut-off")
    platform::wait_serving_events([&] { return !window_->link_state().link_active; }, 3000);

  EXPECT_EQ(platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT), row.icon) << log();
  auto* reason = qobject_cast<QLabel*>(item(res::IDC_RESULT_REASON));
  ASSERT_TRUE(reason);
  const std::string whole = reason->toolTip().toStdString();
  EXPECT_NE(whole.find(english ? row.says_en : row.says_zh), std::string::npos) << whole << "\n" << log();
  EXPECT_EQ(item(res::IDC_RESULT)->toolTip(), reason->toolTip()) << "the icon's tooltip";
  EXPECT_EQ(item(res::IDC_RESULT_TEXT)->toolTip(), reason->toolTip());

  // The whole reason, broken at words into lines the label's own font fits and its height holds.
  const QStringList lines = reason->text().split('\n');
  EXPECT_LE(lines.size() * reason->fontMetrics().lineSpacing(), reason->contentsRect().height() + 1) << lines.size();
  for (const QString& line : lines)
    EXPECT_LE(reason->fontMetrics().horizontalAdvance(line), reason->contentsRect().width()) << line.toStdString();
  QString joined = reason->text();
  QString all = QString::fromStdString(whole);
  joined.remove(' ').remove('\n');
  all.remove(' ');
  // Every Chinese reason is whole; an English one longer than the four lines ends at a word with "…".
  if (!english || joined == all) {
    EXPECT_EQ(joined.toStdString(), all.toStdString()) << "the whole reason, nothing cut";
  } else {
    ASSERT_TRUE(joined.endsWith(QChar(0x2026))) << joined.toStdString();
    EXPECT_TRUE(all.startsWith(joined.chopped(1))) << joined.toStdString() << " | " << whole;
    EXPECT_EQ(lines.size(), 4);
  }
  if (std::string_view(row.name) == "refused" || std::string_view(row.name) == "cut-off")
    save_picture(std::string(row.name) + (english ? "-en" : ""));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ResultArea, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name = info.param.row->name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name + (info.param.english ? "_en" : "_zh");
});

// The shortening alone, where the cases are exact: each cut at a word, never in a UTF-8
// sequence, within the budget.
TEST(FitLine, CutsAtAWordWithinTheBudget) {
  struct FitCase {
    const char* line;
    int budget;
    const char* shown;
  };
  const FitCase fits[] = {
      {"Burned 4K mode position 0", 40, "Burned 4K mode position 0"},
      {"Burned 4K mode position 0, CKSUM 0x1234", 22, "Burned 4K mode\u2026"},
      {"Timed out waiting for the emulator: OTP", 27, "Timed out waiting for the\u2026"},
      {"Emulator gone, chip not written", 17, "Emulator gone\u2026"},  // no comma before "…"
      {"/tmp/run/programme.hex: not burned", 19, "/tmp/run/\u2026"},
      {"Supercalifragilistic words", 10, "\u2026"},               // no word fits
      {"芯片MAIN 校验错误!", 40, "芯片MAIN 校验错误!"},
      {"烧录在芯片写入开始后中断，芯片可能已部分写入!", 21, "烧录在芯片写入开始后\u2026"},
      {"等待仿真器应答超时，OTP初始化", 22, "等待仿真器应答超时\u2026"},  // no "，" before "…"
      {"line\none", 20, "line one"},
      {"bad \xE8\x8A byte and more words", 12, "bad \xE8\x8A\u2026"},
  };
  for (const FitCase& c : fits) {
    SCOPED_TRACE(c.line);
    const std::string shown = fit_line(c.line, c.budget);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(line_width(shown), c.budget);
  }
  EXPECT_EQ(line_width("ab芯片"), 6);
}

// Broken into lines at words (between two wide characters too), spaces at a break dropped, a
// word wider than a line broken at its edge, and the last line shortened as fit_line does.
TEST(WrapLine, BreaksAtWordsIntoTheLinesItMayTake) {
  struct WrapCase {
    const char* line;
    int budget;
    int lines;
    const char* shown;
  };
  const WrapCase wraps[] = {
      {"Burned 4K mode position 0", 40, 3, "Burned 4K mode position 0"},
      {"Burned 4K mode position 0, CKSUM 0x1234: prog.hex", 21, 3, "Burned 4K mode\nposition 0, CKSUM\n0x1234: prog.hex"},
      {"Burned 4K mode position 0, CKSUM 0x1234: prog.hex", 21, 2, "Burned 4K mode\nposition 0, CKSUM\u2026"},
      {"不烧录: 本次连接已见芯片4K模式位置0已烧录", 21, 3, "不烧录: 本次连接已见\n芯片4K模式位置0已烧录"},
      {"Supercalifragilistic words", 10, 3, "Supercalif\nragilistic\nwords"},
      {"a\nb", 10, 3, "a b"},
  };
  for (const WrapCase& c : wraps) {
    SCOPED_TRACE(c.line);
    const std::string shown = wrap_line(c.line, c.budget, c.lines);
    EXPECT_EQ(shown, c.shown);
    size_t from = 0;
    for (size_t end; (end = shown.find('\n', from)) != std::string::npos; from = end + 1)
      EXPECT_LE(line_width(shown.substr(from, end - from)), c.budget);
    EXPECT_LE(line_width(shown.substr(from)), c.budget);
  }
  EXPECT_EQ(width_budget(92), 22);
}

}  // namespace
}  // namespace gui_transfer
