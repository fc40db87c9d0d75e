// The burn table (tests/support/burn_table.h) through vuv-burn as a process against a vuv-emu
// of the row's scenario: its exit status, its JSON's reason code, and nothing sent for a
// refusal (read in vuv-emu's trace).

#include <nlohmann/json.hpp>

#include "burn_table.h"
#include "tool_process.h"

namespace {

using namespace burn_table;
using namespace tool_test;

// Runs each table row as a whole session in a folder of its own: the scenario and HEX file are
// written, the emulator is started, and the burn tool runs to its end. Both processes get the same
// XDG_RUNTIME_DIR inside that folder, which keeps rows apart. Output and trace are read into
// strings and the folder is removed before the results are checked, so a failing check leaves no
// files behind.
class BurnTable : public ::testing::TestWithParam<Case> {};

TEST_P(BurnTable, SameDecisionThroughEveryFrontEnd) {
  const Row& row = *GetParam().row;
  const fs::path dir = make_test_dir("vuv-burn-table");
  ASSERT_FALSE(dir.empty());
  write_file(dir / "emu.ini", row.scenario);
  write_file(dir / "prog.hex", row.file());
  const std::string env = "XDG_RUNTIME_DIR=" + (dir / "run").string();
  const std::string lang = "LANG=en_US.UTF-8";
  Child emulator;
  ASSERT_TRUE(emulator.start({VUV_EMU_PROGRAM, (dir / "emu.ini").string(), "--name", "table", "--trace",
                              (dir / "emu.trace").string()},
                             {env}, dir / "emu.out", dir / "emu.err"));
  const auto end = std::chrono::steady_clock::now() + 20s;
  // Running out of the 20 s is no failure here: the burn starts anyway and the checks below judge
  // the outcome.
  while (read_file(dir / "emu.out").find("vuv-emu: device table on") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  Child burn;
  ASSERT_TRUE(burn.start({VUV_BURN_PROGRAM, (dir / "prog.hex").string(), "--json"}, {env, lang}, dir / "burn.out",
                         dir / "burn.err"));
  // -1 stands for a burn still running after 60 s or killed by a signal.
  const int status = burn.wait_exit(60s).value_or(-1);
  const std::string json = read_file(dir / "burn.out");
  const std::string output = json + read_file(dir / "burn.err");
  const std::string trace = read_file(dir / "emu.trace");
  emulator.stop();
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  EXPECT_EQ(status, row.exit_status) << output;
  // With exceptions off, malformed text gives a discarded value, which is_object() rejects.
  const nlohmann::json shown = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << output;
  // A run that ends before any burn carries its code at the top; else each emulator does.
  std::string code = shown.value("reason_code", "");
  if (code.empty() && shown.contains("emulators") && shown["emulators"].size() == 1) {
    const nlohmann::json& emulator_shown = shown["emulators"][0];
    code = emulator_shown.value("reason_code", "");
    if (code.empty()) code = emulator_shown.value("result", "");
  }
  EXPECT_EQ(code, row.burn_word) << output;
  if (row.refusal != Refusal::none) {
    EXPECT_EQ(trace.find("QEN_WRITE"), std::string::npos) << "nothing sent\n" << trace;
    EXPECT_EQ(trace.find("OTP_SEND"), std::string::npos) << trace;
  } else {
    // Checked both ways: these bytes must appear for a committed row and be absent otherwise.
    EXPECT_EQ(trace.find("\"bytes\":\"19") != std::string::npos, row.committed) << trace;
  }
}

// ValuesIn copies the cases but not the rows they point to, so those must outlive the tests.
INSTANTIATE_TEST_SUITE_P(Rows, BurnTable, ::testing::ValuesIn(cases(BATCH)),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
