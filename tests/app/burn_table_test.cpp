// The burn table (tests/support/burn_table.h) through the window's front ends: its burn button
// and a debugger's program write. A front end that refuses sends the emulator nothing (read in
// the virtual emulator's trace); one that burns ends with the outcome the row names.

#include <algorithm>

#include "app/window_messages.h"
#include "burn_table.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

using namespace burn_table;

class BurnTable : public TransferTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BurnTable, SameDecisionThroughEveryFrontEnd) {
  const Row& row = *GetParam().row;
  start_with_emulator(row.scenario);
  window_->message_box = [](const std::string&) {};
  // Refusals are refused without a question; a file without configuration words asks whether
  // to burn it erased, one with words beyond its mode whether to burn without them, and the
  // user says no.
  answer_ = row.refusal == Refusal::none || row.refusal == Refusal::position_used;
  if (row.burned_before) {
    choose_hex(P4K_0, SEED + 1);
    run(app::MSG_START_DOWNLOAD);
    ASSERT_TRUE(window_->last_burn().outcome && window_->last_burn().outcome->burned()) << log();
  }
  write_file(path("prog.hex"), row.file());
  window_->choose_file(path("prog.hex"));
  const size_t writes_before = trace().writes().size(), pieces_before = trace().pieces().size();
  const int requests = window_->burn_requests();
  DebuggerClient debugger(loop());
  const std::vector<uint16_t> image = debugger_image(row);
  const bool erased_image =
      GetParam().front == DEBUGGER && std::all_of(image.begin(), image.end(), [](uint16_t w) { return w == 0x3FFF; });
  if (GetParam().front == BUTTON) {
    click(window_->isp().controls(), res::IDC_BURN);
  } else {
    ASSERT_TRUE(debugger.connect(window_->listen_port()));
    debugger.send(DebuggerClient::header(6, 0, 0, 8192) + word_bytes(image));
  }
  if (row.kind == Kind::timed_out) time_out_when([&] { return last_write() == "18"; });
  if (GetParam().front == DEBUGGER) {
    EXPECT_EQ(debugger.receive(4), Bytes(1, row.reply) + Bytes(3, '\0')) << log();
  }
  if (row.refusal == Refusal::nothing_to_burn) {
    EXPECT_NE(log().find("没有要烧录的字"), std::string::npos) << log();
  }
  // An all-erased image names no program: the debugger's write is refused before the file is
  // read, and no burn is asked for.
  if (erased_image) {
    EXPECT_EQ(debugger.rest(), "") << "answered once";
    EXPECT_EQ(window_->burn_requests(), requests);
    EXPECT_EQ(trace().writes().size(), writes_before) << "nothing sent, not even 0x16";
    EXPECT_EQ(trace().pieces().size(), pieces_before);
    return;
  }
  wait_until([&] { return window_->burn_requests() > requests; });
  wait_idle();
  if (GetParam().front == DEBUGGER) {
    EXPECT_EQ(debugger.rest(), "") << "answered once";
  }

  const DIREDAROvo::BurnRecord& burn = window_->last_burn();
  EXPECT_EQ(burn.refusal, row.refusal) << programming::refusal_code(burn.refusal) << "\n" << log();
  EXPECT_EQ(platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT),
            row.kind == Kind::burned && row.refusal == Refusal::none ? res::IDI_PASS : res::IDI_FAIL);
  if (row.refusal != Refusal::none) {
    EXPECT_FALSE(burn.outcome);
    EXPECT_EQ(trace().writes().size(), writes_before) << "nothing sent, not even the initialise command";
    EXPECT_EQ(trace().pieces().size(), pieces_before);
    EXPECT_EQ(progress(), 0) << "no earlier burn's 100 % beside Fail";
    return;
  }
  ASSERT_TRUE(burn.outcome) << log();
  EXPECT_EQ(burn.outcome->kind, row.kind) << log();
  EXPECT_EQ(burn.outcome->committed, row.committed);
  EXPECT_EQ(progress(), row.kind == Kind::burned ? 100 : 0) << "full for a burn, empty beside any other end";
}

INSTANTIATE_TEST_SUITE_P(Rows, BurnTable, ::testing::ValuesIn(cases(BUTTON | DEBUGGER)),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace app_test
