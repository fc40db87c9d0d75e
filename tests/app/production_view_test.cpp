// The window's production job: opening it from the System menu, a refused job, and operator mode
// on the in-process virtual emulator.

#include <filesystem>

#include "headless/headless_dialog.h"
#include "production/job.h"
#include "records/record_store.h"
#include "window_actions.h"
#include "link_messages.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

using link_log::log_messages;
using link_log::Messages;

class ProductionTest : public TransferTest {
protected:
  // The job for the file the window has loaded, made as the engineer makes it.
  production::Job make_job(const std::string& name, const std::string& hex, bool serial = false) {
    EXPECT_EQ(window_->load_emulation_file(), 0);
    production::JobSettings settings;
    if (serial) {
      settings.serial.source = production::SerialSource::counter;
      settings.serial.start = 41;
      settings.serial.width = 4;
      settings.serial.encoding = production::SerialEncoding::raw;
      settings.serial.words = {0x0100, 0x0101};
    }
    settings.station = "line 1";
    settings.records = path("records.sqlite");
    settings.password = "engineer";
    const production::JobLoad made = production::write_job(path(name), hex, window_->program_image(), settings);
    EXPECT_TRUE(made.ok()) << made.error;
    return made.job;
  }
  void open_from_menu(const std::string& job_path) {
    auto& dialog = headless(window_->dialog());
    dialog.set_visible(true);
    dialog.someone_to_ask = true;
    dialog.answer_open_file = [&, job_path](std::string_view filter) {
      filter_ = filter;
      return job_path;
    };
    window_->on_command(res::ID_OPEN_JOB);
  }
  // Types text into the production page's edit and presses its button, as the operator does.
  void type_and_press(int edit, const std::string& text, int button) {
    select_tab(3);
    window_->dialog().set_visible(true);
    platform::Dialog& page = window_->production().controls();
    page.set_text(edit, text);
    ASSERT_TRUE(static_cast<platform::HeadlessDialog&>(page).click(button));
  }
  std::string shown(int id) { return window_->production().controls().text(id); }
  bool enabled(platform::Dialog& page, int id) { return platform::inspect(page).enabled(id); }
  std::string filter_;
};

// "打开作业..." opens a job; one whose file changed since it was made is refused with one line and
// leaves the emulation file as it was.
TEST_F(ProductionTest, OpensAJobAndRefusesOneWhoseFileChanged) {
  start();
  choose_hex(P4K_1, 7);
  const production::Job made = make_job("day.json", path("prog.hex"));
  mark();
  open_from_menu(path("day.json"));
  EXPECT_EQ(filter_, res::JOB_FILE_FILTER);
  ASSERT_NE(window_->job(), nullptr) << since_mark();
  EXPECT_EQ(window_->job()->checksum, made.checksum);
  EXPECT_EQ(log_messages(since_mark()), Messages{"已打开作业" + path("day.json") + ": 4K 位置1，工位line 1，校验和" + made.checksum});

  write_file(path("other.hex"), hex_text(program_words(8, P4K_1.otp_size), P4K_1.config));
  window_->choose_file(path("other.hex"));
  make_job("other.json", path("other.hex"));
  write_file(path("other.hex"), hex_text(program_words(9, P4K_1.otp_size), P4K_1.config));
  window_->choose_file(path("prog.hex"));
  mark();
  open_from_menu(path("other.json"));
  EXPECT_EQ(window_->job(), nullptr);
  EXPECT_FALSE(window_->job_refusal().empty());
  EXPECT_EQ(log_messages(since_mark()), Messages{"作业未采用: " + window_->job_refusal()});
  EXPECT_EQ(window_->emulation_file_path(), path("prog.hex"));
}

// Operator mode: the checksum confirmed (a wrong one refused) lets go of the window's link and
// burns the chip in the socket, then each new chip with the next number; the view and the record
// store say so; only the engineer's password leaves, and the window connects again.
TEST_F(ProductionTest, OperatorModeBurnsEachChipUntilThePasswordLeavesIt) {
  start_with_emulator("");
  choose_hex(P4K_0, 7);
  const production::Job made = make_job("day.json", path("prog.hex"), true);
  window_->open_job(path("day.json"));
  ASSERT_NE(window_->job(), nullptr);
  const std::string digits = made.checksum.substr(made.checksum.size() - 4);
  const std::string wrong = digits == "0000" ? "1111" : "0000";

  mark();
  type_and_press(res::IDC_CONFIRM_DIGITS, wrong, res::IDC_CONFIRM_JOB);
  EXPECT_FALSE(window_->operator_mode());
  EXPECT_EQ(log_messages(since_mark()), Messages{wrong + "不是作业校验和" + made.checksum + "的最后四位，未进入操作员模式"});
  EXPECT_TRUE(window_->link_state().link_active);

  type_and_press(res::IDC_CONFIRM_DIGITS, digits, res::IDC_CONFIRM_JOB);
  ASSERT_TRUE(window_->operator_mode()) << log();
  EXPECT_FALSE(window_->link_state().link_active) << "the emulator is the job's";
  for (int id : {res::IDC_FILE_PATH, res::IDC_BROWSE}) EXPECT_FALSE(enabled(window_->dialog(), id)) << id;
  for (int id : {res::IDC_CONNECT, res::IDC_BURN}) EXPECT_FALSE(enabled(window_->isp().controls(), id)) << id;
  for (int id : {res::IDC_ENABLE_FIRMWARE, res::IDC_START_FIRMWARE}) EXPECT_FALSE(enabled(window_->boot().controls(), id)) << id;
  EXPECT_FALSE(enabled(window_->production().controls(), res::IDC_CONFIRM_JOB));
  mark();
  window_->on_command(res::ID_OPEN_JOB);
  window_->choose_file(path("other.hex"));
  EXPECT_EQ(log_messages(since_mark()), Messages(2, "操作员模式下不能这样做，请先退出操作员模式"));
  EXPECT_EQ(window_->emulation_file_path(), path("prog.hex"));

  run_through_pauses([&] { return !shown(res::IDC_PRODUCTION_RESULT).empty(); });  // the first chip's end
  EXPECT_TRUE(contains(shown(res::IDC_PRODUCTION_RESULT), "已烧录 0041")) << log();
  EXPECT_TRUE(contains(shown(res::IDC_COUNTERS), "作业: 通过1，失败0，良率100.0%")) << shown(res::IDC_COUNTERS);

  window_->on_command(res::ID_NEW_CHIP);
  run_through_pauses([&] { return contains(shown(res::IDC_PRODUCTION_RESULT), "已烧录 0042"); });
  EXPECT_TRUE(contains(shown(res::IDC_COUNTERS), "作业: 通过2，失败0，良率100.0%")) << shown(res::IDC_COUNTERS);
  {
    records::Store::Opened store = records::Store::open(path("records.sqlite"));
    ASSERT_TRUE(store.store) << store.error;
    const auto counters = store.store->counters(records::By::job, "day");
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].burned, 2);
    EXPECT_EQ(counters[0].attempts, 2);
  }

  // An emulator that comes back while the job runs is not taken by the window's own link.
  mark();
  window_->toggle_virtual_emulator();
  window_->toggle_virtual_emulator();
  wait_until([&] { return contains(since_mark(), "设备关闭成功！") && !window_->link_state().link_active; });
  EXPECT_FALSE(enabled(window_->isp().controls(), res::IDC_BURN));

  mark();
  type_and_press(res::IDC_PASSWORD, "not the engineer", res::IDC_LEAVE_OPERATOR);
  EXPECT_TRUE(window_->operator_mode());
  EXPECT_EQ(log_messages(since_mark()), Messages{"密码不对，仍在操作员模式"});

  type_and_press(res::IDC_PASSWORD, "engineer", res::IDC_LEAVE_OPERATOR);
  EXPECT_FALSE(window_->operator_mode());
  EXPECT_TRUE(contains(log(), "已退出操作员模式"));
  EXPECT_TRUE(window_->link_state().link_active) << "the window connects its emulator again";
  EXPECT_TRUE(enabled(window_->isp().controls(), res::IDC_CONNECT));
  EXPECT_TRUE(enabled(window_->dialog(), res::IDC_BROWSE));
}

}  // namespace
}  // namespace app_test
