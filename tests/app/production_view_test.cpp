// The window's production job: opening it from the System menu, a refused job, and operator mode
// on the in-process virtual emulator.

#include <filesystem>

#include "production/job.h"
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
  production::Job make_job(const std::string& name, const std::string& hex) {
    EXPECT_EQ(window_->load_emulation_file(), 0);
    production::JobSettings settings;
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

}  // namespace
}  // namespace app_test
