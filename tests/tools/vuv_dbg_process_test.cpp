// vuv-dbg as a process against a real vuv (offscreen, with its virtual emulator): a program
// write whose burn fails must not print "ok" nor exit 0, whatever ended the burn.

#include <gtest/gtest.h>

#include "tool_process.h"

namespace {

using namespace tool_test;
namespace fs = std::filesystem;

struct BurnCase {
  const char* name;
  const char* scenario;
  std::array<uint16_t, 3> config;
  int exit_status;
  const char* reason;  // in the one line on stderr; nullptr for a verified burn
  int value;           // the status value the line quotes
};

void PrintTo(const BurnCase& c, std::ostream* os) { *os << c.name; }

class VuvDbgBurn : public WithVuv<::testing::TestWithParam<BurnCase>> {
protected:
  // Starts vuv with the scenario and the HEX file as emulation file; true once the emulator's
  // chip has answered the connection, so that a burn finds the link up.
  bool start_vuv(const std::string& scenario, const fs::path& hex) {
    write_file(dir_ / "scenario.ini", scenario);
    port_ = free_port();
    if (port_ == 0 ||
        !vuv_.start({vuv_program_.string(), "--lang", "zh", "--log-stdout", "--no-hid", "--port", std::to_string(port_),
                     "--virtual-emulator=" + (dir_ / "scenario.ini").string(), hex.string()},
                    {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}, dir_ / "vuv.out",
                    dir_ / "vuv.err"))
      return false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(dir_ / "vuv.out").find("芯片初始化成功！") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  uint16_t port_ = 0;
};

// Each row: what the emulator does with the burn, and what vuv-dbg must say and exit with. A
// `read pc` after the write shows that a failed burn ends the call there.
TEST_P(VuvDbgBurn, ExitStatusAndOutputTellTheBurnsOutcome) {
  const BurnCase& c = GetParam();
  const fs::path hex = dir_ / "prog.hex";
  write_file(hex, hex_text(c.config));
  ASSERT_TRUE(start_vuv(c.scenario, hex)) << "vuv did not connect its emulator";

  Child dbg;
  ASSERT_TRUE(dbg.start({VUV_DBG_PROGRAM, "--port", std::to_string(port_), "--timeout", "30", "write", "prog",
                         hex.string(), "read", "pc"},
                        {}, dir_ / "dbg.out", dir_ / "dbg.err"));
  const std::optional<int> status = dbg.wait_exit(60s);
  const std::string out = read_file(dir_ / "dbg.out");
  const std::string err = read_file(dir_ / "dbg.err");
  ASSERT_TRUE(status.has_value()) << "vuv-dbg did not end";
  EXPECT_EQ(*status, c.exit_status) << out << err;
  if (c.reason) {
    EXPECT_EQ(out, "");
    const std::string head = "vuv-dbg: write prog " + hex.string() + ": failed: ";
    const std::string tail = "(answer value " + std::to_string(c.value) + "); see VUV's log\n";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(tail)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  } else {
    EXPECT_EQ(out.rfind("write prog " + hex.string() + ": ok\nread pc: 0x0000  (", 0), 0u) << out;
    EXPECT_EQ(err, "");
  }
}

const char* const NO_VERIFY = "without a verified burn";
const char* const VERIFY_FAILED = "the chip failed verification";

INSTANTIATE_TEST_SUITE_P(
    AgainstVuv, VuvDbgBurn,
    ::testing::Values(
        BurnCase{"Verified", "", WHOLE_CHIP, 0, nullptr, 0},
        BurnCase{"PositionAlreadyBurned", "[chip]\nmode = 4K\npositions = 0\n", HALF_CHIP_0, 4, NO_VERIFY, 1},
        BurnCase{"BlankChipPositionNotZero", "", QUARTER_K_1, 4, NO_VERIFY, 1},
        BurnCase{"VerificationFailure", "[faults]\nblock.1 = 43\n", WHOLE_CHIP, 4, VERIFY_FAILED, 2},
        BurnCase{"UnplugMidBurn", "[faults]\nunplug_after_pieces = 3\n", WHOLE_CHIP, 4, NO_VERIFY, 1},
        BurnCase{"EmulatorSilentAtInformationBlock", "[faults]\ninfo = silent\n", HALF_CHIP_0, 4, NO_VERIFY, 1},
        BurnCase{"InformationBlockRefused", "[faults]\ninfo = 45\n", HALF_CHIP_0, 4, NO_VERIFY, 1},
        BurnCase{"InformationBlockVerificationFailure", "[faults]\ninfo = 47\n", HALF_CHIP_0, 4, VERIFY_FAILED, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
