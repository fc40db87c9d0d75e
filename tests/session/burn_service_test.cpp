// The burn table (tests/support/burn_table.h) through a front end written against the burn
// service alone, as vuv-burn is: the policy judges the file, a session connects to an
// in-process emulator, the service burns. A refusal sends nothing (the emulator's trace); a
// burn ends with the row's outcome; the run's chip memory refuses a position burned before.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "burn_table.h"
#include "debug/protocol.h"
#include "child_process.h"
#include "image/program_image.h"
#include "log/log_pane.h"
#include "model/usb_device.h"
#include "program_files.h"
#include "programming/reasons.h"
#include "session/burn_service.h"
#include "usb/report.h"
#include "usb/virtual_bus.h"

namespace {

using namespace burn_table;
using namespace std::chrono_literals;

class ServiceFrontEnd : public ::testing::TestWithParam<Case> {
protected:
  ServiceFrontEnd() : dir_(test_support::make_temp_dir("vuv-service-")) {}
  ~ServiceFrontEnd() override {
    emulator_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void write(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // Commands and pieces the emulator has been sent.
  int sent() const {
    std::ifstream in(path("trace.jsonl"));
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    int found = 0;
    for (const char* op : {"\"op\":\"QEN_WRITE\"", "\"op\":\"OTP_SEND\""})
      for (size_t at = all.find(op); at != std::string::npos; at = all.find(op, at + 1)) ++found;
    return found;
  }

  // The front end: a file in, the policy's refusal or the service's outcome out.
  session::BurnOutcome burn_file(const std::string& file) {
    auto buffer = std::make_unique<image::ImageBuffer>();
    image::ProgramImage program(*buffer);
    logging::TextLogPane pane;
    const programming::Verdict verdict = programming::judge_file(program, program.load(file, pane), file);
    if (!verdict.burnable()) return {verdict, {}, 0};
    session::EmulatorSession emulator(bus_, bus_->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID).at(0), memories_.of("emuA"), timing_);
    if (emulator.connect() != session::Connection::ready) return {};
    return session::burn(emulator, {session::job_of(program, file, programming::Requester::batch), {}, {}});
  }

  std::string dir_;
  std::shared_ptr<usb::VirtualBus> bus_ = std::make_shared<usb::VirtualBus>("");
  std::unique_ptr<emu::PluggedEmulator> emulator_;
  session::ChipMemories memories_;
  programming::Timing timing_;
};

TEST_P(ServiceFrontEnd, DecidesAsEveryFrontEnd) {
  const Row& row = *GetParam().row;
  write(path("scenario.ini"), row.scenario);
  std::string error;
  emulator_ = emu::PluggedEmulator::plug(bus_, path("scenario.ini"), path("trace.jsonl"), &error, "emuA");
  ASSERT_TRUE(emulator_) << error;
  // A silent emulator is waited for briefly: the row is about the time-out, not its length.
  if (row.kind == Kind::timed_out) timing_.answer_timeout = 300ms;
  if (row.burned_before) {
    write(path("before.hex"), test_support::hex_text(test_support::program_words(SEED + 1, 4096), {0x3FFF, 0x3BFF, 0x3FFF}));
    ASSERT_TRUE(burn_file(path("before.hex")).burned());
  }
  write(path("prog.hex"), row.file());
  const int before = sent();
  const session::BurnOutcome outcome = burn_file(path("prog.hex"));

  EXPECT_EQ(outcome.refusal.refusal, row.refusal) << programming::refusal_code(outcome.refusal.refusal) << " " << outcome.refusal.line;
  // The reason code vuv-burn's JSON carries for the row (its result when burned).
  const session::BurnReport report = session::report_of(outcome);
  if (row.kind == Kind::burned && row.refusal == Refusal::none) {
    EXPECT_EQ(report.result, session::BurnReport::Result::burned);
  } else {
    EXPECT_STREQ(report.code, row.refusal == Refusal::position_used ? "position_used" : row.burn_word);
  }
  if (row.refusal != Refusal::none) {
    EXPECT_FALSE(outcome.refusal.line.empty());
    EXPECT_FALSE(outcome.transfer);
    EXPECT_EQ(sent(), before) << "nothing sent, not even the initialise command";
    return;
  }
  ASSERT_TRUE(outcome.transfer);
  EXPECT_EQ(outcome.transfer->kind, row.kind);
  EXPECT_EQ(outcome.transfer->committed, row.committed);
}

// A debugger's write of another program than the file's starts nothing, whatever the memory says.
TEST(StartBurn, ADebuggersWriteOfAnotherProgramStartsNothing) {
  session::ChipMemory memory;
  programming::Transfers idle({}, {});
  std::vector<uint8_t> file(debug::PROGRAM_COMPARE_SIZE, 0x11), written = file;
  written.back() ^= 1;
  bool asked = false;
  const auto start = [&](const std::vector<uint8_t>& words) {
    const auto decline = [&] {
      asked = true;
      return false;
    };
    return session::start_burn(memory, idle, {}, {}, decline, [](const std::function<void()>& fn) { fn(); },
                               session::WrittenProgram{words, file});
  };
  EXPECT_TRUE(start(written).differs);
  EXPECT_FALSE(asked);
  const session::BurnStart same = start(file);
  EXPECT_FALSE(same.differs);
  EXPECT_TRUE(asked) << "the same program goes on to the question";
  EXPECT_FALSE(same.started) << "declined";
  EXPECT_FALSE(idle.busy());
}

INSTANTIATE_TEST_SUITE_P(Rows, ServiceFrontEnd, ::testing::ValuesIn(cases(SERVICE)),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
