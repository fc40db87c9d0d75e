// SIGTERM to a real vuv (offscreen) at each stage of a debugger's burn into a vuv-emu whose chip
// is kept in a file: the chip holds either nothing or the whole burn, program and information
// block, never half of it, and vuv's log says which before it exits with 128 + SIGTERM.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tool_process.h"

namespace {

using namespace tool_test;
namespace fs = std::filesystem;

// The program's words at 0 and at 0x1000 (the second 8K block, which the burn takes from the
// file), so that each block's burn shows in the chip.
const std::vector<uint16_t> PROGRAM_STARTS = {0, 0x1000};

struct StageCase {
  const char* name;
  const char* scenario;
  const char* reached;  // the trace's text that marks the stage
  bool burned;          // the whole burn (else nothing written)
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

// The words the chip file holds, by address ("main ADDR W W ..." rows), and its information rows.
struct ChipFile {
  std::map<unsigned, uint16_t> words;
  int info_rows = 0;
  bool position_0_used = false;
};

ChipFile read_chip(const fs::path& path) {
  ChipFile chip;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "used") {
      for (int position; fields >> position;) chip.position_0_used |= position == 0;
    } else if (kind == "info") {
      ++chip.info_rows;
    } else if (kind == "main") {
      unsigned address = 0, word = 0;
      fields >> std::hex >> address;
      for (unsigned at = address; fields >> word; ++at) chip.words[at] = uint16_t(word);
    }
  }
  return chip;
}

class VuvSignal : public WithVuv<::testing::TestWithParam<StageCase>> {
protected:
  std::vector<std::string> env() const {
    return {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  }
  // Waits until the file holds text (20 s at most: a hang, not a pace).
  static bool wait_for(const fs::path& file, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (read_file(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  Child emulator_, debugger_;
};

TEST_P(VuvSignal, LeavesTheChipWholeOrUntouchedAndSaysWhich) {
  const StageCase& c = GetParam();
  const fs::path hex = dir_ / "prog.hex", chip = dir_ / "chip.txt", trace = dir_ / "emu.trace";
  write_file(hex, hex_text(WHOLE_CHIP, PROGRAM_STARTS));
  write_file(dir_ / "scenario.ini", c.scenario);
  // Each report a while after the one before: the signal lands inside the burn.
  ASSERT_TRUE(emulator_.start({VUV_EMU_PROGRAM, (dir_ / "scenario.ini").string(), "--name", "signal", "--trace",
                               trace.string(), "--chip-file", chip.string(), "--report-time", "500"},
                              env(), dir_ / "emu.out", dir_ / "emu.err"));
  ASSERT_TRUE(wait_for(dir_ / "emu.out", "vuv-emu: device signal on"));
  const uint16_t port = free_port();
  ASSERT_TRUE(vuv_.start({vuv_program_.string(), "--lang", "zh", "--log-stdout", "--log-file", (dir_ / "vuv.log").string(),
                          "--no-hid", "--port", std::to_string(port), hex.string()},
                         env(), dir_ / "vuv.out", dir_ / "vuv.err"));
  ASSERT_TRUE(wait_for(dir_ / "vuv.out", "芯片初始化成功！")) << read_file(dir_ / "vuv.out");

  ASSERT_TRUE(debugger_.start({VUV_DBG_PROGRAM, "--port", std::to_string(port), "--timeout", "60", "write", "prog",
                               hex.string()},
                              {}, dir_ / "dbg.out", dir_ / "dbg.err"));
  ASSERT_TRUE(wait_for(trace, c.reached)) << read_file(trace);
  vuv_.signal(SIGTERM);
  EXPECT_EQ(vuv_.wait_exit(60s).value_or(-1), 128 + SIGTERM) << "-1: ended by the signal itself, or running after 60 s";

  // Whatever ended vuv, the chip is looked at.
  const std::string log = read_file(dir_ / "vuv.log");
  size_t signalled = log.find("收到SIGTERM，VUV将退出");
  EXPECT_NE(signalled, std::string::npos) << log;
  if (signalled == std::string::npos) signalled = 0;
  const ChipFile written = read_chip(chip);
  if (c.burned) {
    EXPECT_GT(log.find("烧录完成: 8K模式 位置0"), signalled) << "the burn ends after the signal\n" << log;
    EXPECT_EQ(log.find("烧录开始前已停止"), std::string::npos) << log;
    EXPECT_TRUE(written.position_0_used);
    EXPECT_EQ(written.info_rows, 1);
    for (unsigned start : PROGRAM_STARTS)
      for (unsigned at = start; at < start + 64; ++at) {
        ASSERT_TRUE(written.words.count(at)) << "word " << at << " not burned";
        EXPECT_EQ(written.words.at(at), program_word(at)) << "word " << at;
      }
  } else {
    EXPECT_NE(log.find("烧录开始前已停止，芯片未写入", signalled), std::string::npos) << log;
    EXPECT_EQ(log.find("烧录完成"), std::string::npos) << log;
    EXPECT_FALSE(written.position_0_used);
    EXPECT_EQ(written.info_rows, 0);
    EXPECT_TRUE(written.words.empty()) << written.words.size() << " words written";
    EXPECT_EQ(read_file(trace).find("\"bytes\":\"19"), std::string::npos) << "a burn command went out";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stages, VuvSignal,
    ::testing::Values(
        // The emulator keeps the initialise unanswered: the burn waits there, before anything
        // irreversible, when the signal comes.
        StageCase{"BeforeTheFirstBlock", "[faults]\notp_init = silent\n", "\"bytes\":\"18\"", false},
        StageCase{"InTheFirstBlock", "", "\"bytes\":\"1900000010\"", true},
        StageCase{"InTheSecondBlock", "", "\"bytes\":\"1900100010\"", true},
        StageCase{"BeforeTheInformationBlock", "", "\"op\":\"OTP_SEND\",\"offset\":0,\"length\":64,", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
