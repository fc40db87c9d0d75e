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
    EXPECT_EQ(out.rfind("write prog " + hex.string() + ": ok (burned and verified)\nread pc: 0x0000  (", 0), 0u) << out;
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

class VuvDbg : public WithVuv<::testing::Test> {
protected:
  // Runs vuv-dbg to its end against the vuv on port_.
  ToolRun dbg(std::vector<std::string> args) {
    args.insert(args.begin(), {VUV_DBG_PROGRAM, "--port", std::to_string(port_)});
    Child child;
    ToolRun run;
    if (!child.start(args, {}, dir_ / "dbg.out", dir_ / "dbg.err")) return run;
    run.status = child.wait_exit(60s).value_or(-1);
    run.out = read_file(dir_ / "dbg.out");
    run.err = read_file(dir_ / "dbg.err");
    return run;
  }
  // Starts vuv on a port the system chooses; true once vuv has said which and logged `ready`.
  bool start(std::vector<std::string> extra, const std::string& ready = "") {
    std::vector<std::string> args = {vuv_program_.string(), "--lang", "zh", "--log-stdout", "--no-hid", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!vuv_.start(args, {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()}, dir_ / "vuv.out",
                    dir_ / "vuv.err"))
      return false;
    const std::string said = "vuv: listening for debuggers on port ";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = read_file(dir_ / "vuv.out");
      const size_t at = out.find(said);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos && out.find(ready) != std::string::npos) {
        port_ = uint16_t(std::stoul(out.substr(at + said.size())));
        return port_ != 0;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  uint16_t port_ = 0;
};

// With no emulator every relayed command is answered by VUV's time-out, from its caches: vuv-dbg
// stops at the first, names it and exits 5, in text and in JSON.
TEST_F(VuvDbg, AnAnswerAfterTheTimeOutIsATimeOut) {
  ASSERT_TRUE(start({})) << "vuv did not listen";
  ToolRun text = dbg({"step", "read", "pc", "read", "wreg"});
  EXPECT_EQ(text.status, 5) << text.out << text.err;
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err.rfind("vuv-dbg: step: timed out: the emulator did not answer VUV in time", 0), 0u) << text.err;
  ToolRun json = dbg({"--json", "read", "sfr", "0x20", "4"});
  EXPECT_EQ(json.status, 5) << json.out << json.err;
  EXPECT_NE(json.out.find(R"("result":"timeout","exit_status":5,"answers":[],"error":"read sfr 0x20 4: timed out)"),
            std::string::npos)
      << json.out;
  EXPECT_EQ(json.out.find(R"("result":"ok")"), std::string::npos) << json.out;
  EXPECT_NE(read_file(dir_ / "vuv.out").find("sfr read timerout"), std::string::npos);
}

// The same program written again is kept, on the same connection and on the next one: vuv-dbg
// says so, and vuv burned once.
TEST_F(VuvDbg, AProgramTheEmulatorHoldsIsKeptNotBurned) {
  const fs::path hex = dir_ / "prog.hex";
  write_file(hex, hex_text(WHOLE_CHIP));
  write_file(dir_ / "scenario.ini", "");
  ASSERT_TRUE(start({"--virtual-emulator=" + (dir_ / "scenario.ini").string(), hex.string()}, "芯片初始化成功！"))
      << "vuv did not listen or connect its emulator";
  const std::string write = "write prog " + hex.string();
  const std::string kept = ": kept, not burned (the emulator already holds this program)\n";
  // The read between the writes comes through the receiver after the burn's last report, so the
  // burn's transfer has ended when the second write arrives.
  ToolRun first = dbg({"--timeout", "30", "write", "prog", hex.string(), "read", "pc", "write", "prog", hex.string()});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out.rfind(write + ": ok (burned and verified)\nread pc: ", 0), 0u) << first.out;
  EXPECT_TRUE(first.out.ends_with(write + kept)) << first.out;
  ToolRun again = dbg({"--timeout", "30", "--json", "write", "prog", hex.string()});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find(R"("status":"kept","burned":false)"), std::string::npos) << again.out;
  const std::string log = read_file(dir_ / "vuv.out");
  EXPECT_NE(log.find("仿真器中已是该程序(本次连接已烧录并校验)，不再烧录"), std::string::npos) << log;
  size_t burns = 0;
  for (size_t at = log.find("烧录完成"); at != std::string::npos; at = log.find("烧录完成", at + 1)) ++burns;
  EXPECT_EQ(burns, 1u) << log;
}

}  // namespace
