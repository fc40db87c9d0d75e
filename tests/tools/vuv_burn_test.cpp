// vuv-burn against several vuv-emu processes at once, each standing in for an emulator with a
// chip of its own: every emulator's result is its own, a failure anywhere makes the exit
// status non-zero, and a held emulator is left to its holder.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <memory>

#include "tool_process.h"

namespace {

using namespace tool_test;
namespace fs = std::filesystem;

constexpr std::array<uint16_t, 3> HALF_CHIP_0 = {0x3FFF, 0x3BFF, 0x3FFF};  // 4K, position 0

class VuvBurn : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/vuv-burn-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    write_file(dir_ / "prog.hex", hex_text(HALF_CHIP_0));
  }
  void TearDown() override {
    emulators_.clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts a vuv-emu named `name` with the scenario, its trace in `name`.trace; true once it
  // serves its socket.
  bool start_emulator(const std::string& name, const std::string& scenario) {
    write_file(dir_ / (name + ".ini"), scenario);
    auto child = std::make_unique<Child>();
    const fs::path out = dir_ / (name + ".out");
    if (!child->start({VUV_EMU_PROGRAM, (dir_ / (name + ".ini")).string(), "--name", name, "--trace",
                       (dir_ / (name + ".trace")).string()},
                      {env()}, out, dir_ / (name + ".err")))
      return false;
    emulators_.push_back(std::move(child));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (read_file(out).find("vuv-emu: device " + name + " on") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string env() const { return "XDG_RUNTIME_DIR=" + (dir_ / "run").string(); }

  ToolRun burn(const std::vector<std::string>& options, const fs::path& in = "/dev/null") {
    std::vector<std::string> args = {VUV_BURN_PROGRAM, (dir_ / "prog.hex").string()};
    args.insert(args.end(), options.begin(), options.end());
    Child child;
    ToolRun r;
    if (!child.start(args, {env()}, dir_ / "burn.out", dir_ / "burn.err", in)) return r;
    r.status = child.wait_exit(90s).value_or(-1);
    r.out = read_file(dir_ / "burn.out");
    r.err = read_file(dir_ / "burn.err");
    return r;
  }

  // The emulators of a JSON result by name.
  static std::map<std::string, QJsonObject> by_name(const std::string& json) {
    std::map<std::string, QJsonObject> emulators;
    const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
    for (const QJsonValue& e : doc["emulators"].toArray()) emulators[e.toObject()["name"].toString().toStdString()] = e.toObject();
    return emulators;
  }

  fs::path dir_;
  std::vector<std::unique_ptr<Child>> emulators_;
};

TEST_F(VuvBurn, EachEmulatorGetsItsOwnResultAndAnyFailureFailsTheRun) {
  struct Emulator {
    const char* name;
    const char* scenario;
    const char* result;
    const char* reason_code;
    const char* reason;  // in the emulator's reason; nullptr for none
  } emulators[] = {
      {"clean", "", "burned", "", nullptr},
      {"clean2", "", "burned", "", nullptr},
      {"used", "[chip]\nmode = 4K\npositions = 0\n", "refused", "position_used", "已经烧录过一次"},
      {"verify", "[faults]\nblock.1 = 43\n", "verify_failed", "verify_failed", "校验错误"},
      {"held", "[faults]\nrefuse_open = yes\n", "held", "held", "另一个程序已打开该仿真器"},
      // Silent after the burn: a time-out whose chip may be partly written.
      {"silent", "[faults]\ninfo = silent\n", "timeout", "cut_off", "等待仿真器应答超时"},
  };
  for (const Emulator& e : emulators) ASSERT_TRUE(start_emulator(e.name, e.scenario)) << e.name;

  const ToolRun run = burn({"--json", "--lang", "zh"});
  EXPECT_EQ(run.status, 4) << run.out << run.err;
  const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
  EXPECT_EQ(doc["schema"].toInt(), 1);
  EXPECT_EQ(doc["mode"].toString(), "4K");
  EXPECT_EQ(doc["summary"].toObject()["burned"].toInt(), 2);
  EXPECT_EQ(doc["summary"].toObject()["failed"].toInt(), 3);
  EXPECT_EQ(doc["summary"].toObject()["held"].toInt(), 1);
  const auto results = by_name(run.out);
  ASSERT_EQ(results.size(), std::size(emulators)) << run.out;
  for (const Emulator& e : emulators) {
    SCOPED_TRACE(e.name);
    const QJsonObject& r = results.at(e.name);
    EXPECT_EQ(r["result"].toString().toStdString(), e.result) << run.out;
    EXPECT_TRUE(r["time_ms"].isDouble());
    EXPECT_EQ(r["reason_code"].toString().toStdString(), e.reason_code) << run.out;
    const std::string reason = r["reason"].toString().toStdString();
    if (e.reason) {
      EXPECT_NE(reason.find(e.reason), std::string::npos) << run.out;
    }
    // The emulator's time belongs to its log, not to the reason.
    EXPECT_FALSE(reason.ends_with("ms")) << reason;
  }
  // Burned chips are not burned again: the next run meets their used position.
  const ToolRun again = burn({"--device", "clean", "--device", "clean2"});
  EXPECT_EQ(again.status, 4) << again.out;
  EXPECT_NE(again.out.find("summary: 2 emulators, 0 burned, 2 failed, 0 held"), std::string::npos) << again.out;
}

TEST_F(VuvBurn, BurnsOnlyTheNamedEmulatorsAndAtATerminalOnlyWithYes) {
  ASSERT_TRUE(start_emulator("one", ""));
  ASSERT_TRUE(start_emulator("two", ""));

  // A person at a terminal: without --yes nothing is burned.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminal_path = ::ptsname(terminal);
  const ToolRun asked = burn({"--device", "one"}, terminal_path);
  EXPECT_EQ(asked.status, 2) << asked.err;
  EXPECT_NE(asked.err.find("--yes"), std::string::npos) << asked.err;
  const ToolRun confirmed = burn({"--device", "one", "--yes"}, terminal_path);
  ::close(terminal);
  EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
  EXPECT_NE(confirmed.out.find("one  burned        4K position 0"), std::string::npos) << confirmed.out;
  EXPECT_EQ(confirmed.out.find("two"), std::string::npos) << confirmed.out;

  // "two" was never touched: its position 0 is still blank; "one" was burned once.
  const ToolRun rest = burn({"--json"});
  const auto results = by_name(rest.out);
  ASSERT_EQ(results.size(), 2u) << rest.out;
  EXPECT_EQ(results.at("two")["result"].toString(), "burned");
  EXPECT_EQ(results.at("one")["result"].toString(), "refused");
}

// A stopped vuv-emu (SIGSTOP, or a debugger holding it) takes no connection once its backlog
// is full: a blocking connect waited for it for good, from the fifth listing on. Every listing
// must end, within a bound far above its probe time, with the live emulator and without the
// stopped one.
TEST_F(VuvBurn, AStoppedEmulatorHoldsUpNoListing) {
  ASSERT_TRUE(start_emulator("live", ""));
  ASSERT_TRUE(start_emulator("stopped", ""));
  const pid_t stopped = emulators_.back()->pid();
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  for (int i = 0; i < 12 && !HasFailure(); ++i) {
    SCOPED_TRACE("listing " + std::to_string(i + 1));
    Child list;
    ASSERT_TRUE(list.start({VUV_BURN_PROGRAM, "--list"}, {env()}, dir_ / "list.out", dir_ / "list.err"));
    EXPECT_EQ(list.wait_exit(10s), 0) << read_file(dir_ / "list.err");
    const std::string out = read_file(dir_ / "list.out");
    EXPECT_EQ(out.rfind("live ", 0), 0u) << out;
    EXPECT_EQ(out.find("stopped "), std::string::npos) << out;
  }
  ::kill(stopped, SIGCONT);
}

}  // namespace

namespace {

// Ctrl+C, SIGTERM or SIGHUP during a burn follows the window's close rule: before the first burn command
// the burn stops at once and the chip is not written; after it the burn is carried to its end
// (here the emulator's silence at the information block, a time-out) and reported.
TEST_F(VuvBurn, AStopSignalStopsBeforeTheFirstBurnCommandAndFinishesAfterIt) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* sent_before_signal;  // the command bytes in the trace that mark the moment
    int signal;
    const char* result;
    int status;
    bool block_sent;
  } cases[] = {
      {"atinit", "[faults]\notp_init = silent\n", "\"bytes\":\"18\"", SIGINT, "stopped", 4, false},
      {"hangup", "[faults]\notp_init = silent\n", "\"bytes\":\"18\"", SIGHUP, "stopped", 4, false},
      {"atinfo", "[faults]\ninfo = silent\n", "\"bytes\":\"1a", SIGTERM, "timeout", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_emulator(c.name, c.scenario));
    Child child;
    ASSERT_TRUE(child.start({VUV_BURN_PROGRAM, (dir_ / "prog.hex").string(), "--json", "--device", c.name}, {env()},
                            dir_ / "burn.out", dir_ / "burn.err"));
    const fs::path trace = dir_ / (std::string(c.name) + ".trace");
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (read_file(trace).find(c.sent_before_signal) == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    child.signal(c.signal);
    EXPECT_EQ(child.wait_exit(60s).value_or(-1), c.status);
    const std::string out = read_file(dir_ / "burn.out");
    const auto results = by_name(out);
    ASSERT_EQ(results.count(c.name), 1u) << out << read_file(dir_ / "burn.err");
    EXPECT_EQ(results.at(c.name)["result"].toString().toStdString(), c.result) << out;
    EXPECT_EQ(read_file(trace).find("\"bytes\":\"19") != std::string::npos, c.block_sent) << read_file(trace);
    // The stop is acknowledged at once, in one line.
    const std::string err = read_file(dir_ / "burn.err");
    const size_t said = err.find("vuv-burn: stopping: nothing new starts, burns already writing to a chip finish\n");
    EXPECT_NE(said, std::string::npos) << err;
    EXPECT_EQ(err.find("vuv-burn: stopping:", said + 1), std::string::npos) << err;
  }
}

}  // namespace

namespace {

// An emulator that stops (SIGSTOP, a debugger holding it) while the program's pieces go out takes
// nothing more: that is a time-out (exit 5), not a send failure of an emulator gone (exit 4).
TEST_F(VuvBurn, AStoppedEmulatorIsATimeOutNotAFailure) {
  ASSERT_TRUE(start_emulator("stopped", ""));
  Child& emulator = *emulators_.back();
  Child child;
  ASSERT_TRUE(child.start({VUV_BURN_PROGRAM, (dir_ / "prog.hex").string(), "--json"}, {env()}, dir_ / "burn.out",
                          dir_ / "burn.err"));
  const fs::path trace = dir_ / "stopped.trace";
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (read_file(trace).find("\"OTP_SEND\"") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  emulator.signal(SIGSTOP);
  const int status = child.wait_exit(60s).value_or(-1);
  emulator.signal(SIGCONT);
  EXPECT_EQ(status, 5) << read_file(dir_ / "burn.out") << read_file(dir_ / "burn.err");
  const auto results = by_name(read_file(dir_ / "burn.out"));
  ASSERT_EQ(results.count("stopped"), 1u);
  EXPECT_EQ(results.at("stopped")["result"].toString().toStdString(), "timeout");
  EXPECT_EQ(read_file(trace).find("\"bytes\":\"19"), std::string::npos) << "stopped before the first burn command";
}

}  // namespace

namespace {

// An emulator gone after the first burn command has left its position partly written: the
// transfer's cut-off, said so, not a send error.
TEST_F(VuvBurn, AnEmulatorKilledMidBurnIsACutOff) {
  ASSERT_TRUE(start_emulator("killed", ""));
  // 8K: two blocks; killed once the first is verified (status 42), while the second goes out.
  write_file(dir_ / "whole.hex", hex_text(WHOLE_CHIP));
  Child child;
  ASSERT_TRUE(child.start({VUV_BURN_PROGRAM, (dir_ / "whole.hex").string(), "--json", "--lang", "en"}, {env()},
                          dir_ / "burn.out", dir_ / "burn.err"));
  const fs::path trace = dir_ / "killed.trace";
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (read_file(trace).find("\"code\":42") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  emulators_.back()->signal(SIGKILL);
  EXPECT_EQ(child.wait_exit(60s).value_or(-1), 4);
  const auto results = by_name(read_file(dir_ / "burn.out"));
  ASSERT_EQ(results.count("killed"), 1u) << read_file(dir_ / "burn.out") << read_file(dir_ / "burn.err");
  const QJsonObject& r = results.at("killed");
  EXPECT_EQ(r["result"].toString(), "cut_off");
  EXPECT_EQ(r["reason_code"].toString(), "cut_off");
  EXPECT_NE(r["reason"].toString().toStdString().find("the chip may be partly written"), std::string::npos)
      << r["reason"].toString().toStdString();
}

}  // namespace
