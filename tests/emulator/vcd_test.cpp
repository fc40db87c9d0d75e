// The waveform trace: what the writer puts in the file, and that readers no one here wrote
// (sigrok's VCD input, GTKWave's converters) and the stimulus reader see the same edges at the
// same times.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "core/target_core.h"
#include "model/debug_target.h"
#include "model/stimulus.h"
#include "model/vcd_writer.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool installed(const char* program) {
#ifdef _WIN32
  (void)program;
  return false;  // the peer readers are Linux programs
#else
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
#endif
}

class Vcd : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) / ("vcd_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs a shell command in dir; its output.
  std::string run(const std::string& command) {
    const std::string line = "cd '" + dir.string() + "' && " + command + " >out.txt 2>&1";
    const int status = std::system(line.c_str());
    const std::string out = slurp(dir / "out.txt");
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
  }

  std::string path(const char* name) const { return (dir / name).string(); }

  fs::path dir;
};

// Pins toggling as a program would drive them, PORTB beside them and a voltage: at 4 MHz an
// instruction cycle is 1 us, the file's unit.
const std::vector<VcdSignal> SIGNALS = {
    {"RB0"}, {"RB1"}, {"PORTB", 8}, {"AN0", 1, VcdSignal::Kind::real}};

void write_toggles(VcdWriter& w, const std::string& file, uint32_t clock_hz) {
  std::string error;
  ASSERT_TRUE(w.open(file, clock_hz, "pic16f877a", SIGNALS, &error)) << error;
  ASSERT_TRUE(w.change(0, 0, 0));
  ASSERT_TRUE(w.release(0, 1));
  ASSERT_TRUE(w.change(0, 2, 0x00));
  ASSERT_TRUE(w.change_real(0, 3, 2.5));
  ASSERT_TRUE(w.change(5, 0, 1));
  ASSERT_TRUE(w.change(5, 2, 0x01));
  ASSERT_TRUE(w.change(7, 0, 1));  // no change: nothing written
  ASSERT_TRUE(w.change(15, 1, 1));
  ASSERT_TRUE(w.change(20, 0, 0));
  ASSERT_TRUE(w.change(20, 2, 0x80));
  ASSERT_TRUE(w.change_real(20, 3, 1.25));
  ASSERT_FALSE(w.change(19, 0, 1));        // cycles never go back
  ASSERT_FALSE(w.change_real(21, 0, 1.0));  // RB0 is a wire
  ASSERT_FALSE(w.change(21, 4, 1));         // no such signal
  ASSERT_TRUE(w.close(50, &error)) << error;
}

TEST_F(Vcd, WritesTheHeaderAndOnlyWhatChangedInCycleOrder) {
  VcdWriter w;
  write_toggles(w, path("t.vcd"), 4'000'000);
  EXPECT_EQ(slurp(dir / "t.vcd"),
            "$version VUV virtual emulator $end\n"
            "$comment clock 4000000 Hz, 4 clocks an instruction cycle $end\n"
            "$timescale 1 us $end\n"
            "$scope module pic16f877a $end\n"
            "$var wire 1 ! RB0 $end\n"
            "$var wire 1 \" RB1 $end\n"
            "$var wire 1 * PORTB [7] $end\n"
            "$var wire 1 ) PORTB [6] $end\n"
            "$var wire 1 ( PORTB [5] $end\n"
            "$var wire 1 ' PORTB [4] $end\n"
            "$var wire 1 & PORTB [3] $end\n"
            "$var wire 1 % PORTB [2] $end\n"
            "$var wire 1 $ PORTB [1] $end\n"
            "$var wire 1 # PORTB [0] $end\n"
            "$var real 64 + AN0 $end\n"
            "$upscope $end\n"
            "$enddefinitions $end\n"
            "#0\n0!\nz\"\n0*\n0)\n0(\n0'\n0&\n0%\n0$\n0#\nr2.5 +\n"
            "#5\n1!\n1#\n"
            "#15\n1\"\n"
            "#20\n0!\n1*\n0#\nr1.25 +\n"
            "#50\n");
}

TEST_F(Vcd, TheUnitIsTheCoarsestThatKeepsEveryCycleExact) {
  const struct {
    uint32_t clock_hz;
    const char* timescale;
    const char* cycle_1000;
  } cases[] = {
      {20'000'000, "100 ns", "#2000"},      {4'000'000, "1 us", "#1000"},      {10'000'000, "100 ns", "#4000"},
      {1'000'000'000, "1 ns", "#4000"},     {32'768, "1 ps", "#122070312500"},  // 122,070,312.5 ps a cycle
      {3, "1 ps", "#1333333333333333"},     {4, "1 s", "#1000"},
  };
  for (const auto& c : cases) {
    {
      VcdWriter w;
      std::string error;
      ASSERT_TRUE(w.open(path("s.vcd"), c.clock_hz, "t", {{"RB0"}}, &error)) << error;
      w.change(1000, 0, 1);
    }
    const std::string text = slurp(dir / "s.vcd");
    EXPECT_NE(text.find(std::string("$timescale ") + c.timescale + " $end"), std::string::npos) << c.clock_hz << text;
    EXPECT_NE(text.find(std::string(c.cycle_1000) + "\n1!"), std::string::npos) << c.clock_hz << text;
  }
}

TEST_F(Vcd, RefusesWhatItCannotWrite) {
  VcdWriter w;
  std::string error;
  EXPECT_FALSE(w.open(dir.string(), 4'000'000, "t", SIGNALS, &error));
  EXPECT_EQ(error, dir.string() + ": not a regular file");
  EXPECT_FALSE(w.open(path("a.vcd"), 0, "t", SIGNALS, &error));
  EXPECT_EQ(error, path("a.vcd") + ": the trace needs the target's clock, 1 Hz to 1 GHz");
  EXPECT_FALSE(w.open(path("a.vcd"), 4'000'000, "t", {{"W", 65}}, &error));
  EXPECT_EQ(error, path("a.vcd") + ": signal W is 1 to 64 bits wide");
  EXPECT_FALSE(w.is_open());
  EXPECT_FALSE(w.change(0, 0, 1));
  // At 3 Hz a cycle is 1,333,333,333,333 ps: cycle 2^23 is still within a 64-bit time, 2^24 is not.
  ASSERT_TRUE(w.open(path("a.vcd"), 3, "t", {{"RB0"}}, &error)) << error;
  EXPECT_TRUE(w.change(uint64_t(1) << 23, 0, 1));
  EXPECT_FALSE(w.change(uint64_t(1) << 24, 0, 0));
  EXPECT_TRUE(w.close(uint64_t(1) << 24, &error)) << error;
  const std::string text = slurp(dir / "a.vcd");
  EXPECT_EQ(text.substr(text.find("$enddefinitions")), "$enddefinitions $end\n#11184810666666666667\n1!\n");
}

// sigrok's reader samples the file at its unit, 1 us: a sample a cycle at 4 MHz. Its CSV has a
// row a sample and a column a channel (RB0, RB1, PORTB[7] .. PORTB[0]; the real is not its kind).
TEST_F(Vcd, SigrokReadsTheEdgesAtTheirCycles) {
  if (!installed("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
  VcdWriter w;
  write_toggles(w, path("t.vcd"), 4'000'000);
  std::istringstream csv(run("sigrok-cli -i t.vcd -I vcd -O csv:header=false"));
  std::vector<std::string> rows;
  for (std::string line; std::getline(csv, line);)
    if (!line.empty() && (line[0] == '0' || line[0] == '1')) rows.push_back(line);
  ASSERT_EQ(rows.size(), 50u);  // up to the trace's end
  std::vector<std::pair<size_t, std::string>> changes;
  for (size_t i = 0; i < rows.size(); ++i)
    if (i == 0 || rows[i] != rows[i - 1]) changes.emplace_back(i, rows[i]);
  // z reads as 0 in a logic analyser's samples.
  EXPECT_EQ(changes, (std::vector<std::pair<size_t, std::string>>{{0, "0,0,0,0,0,0,0,0,0,0"},
                                                                  {5, "1,0,0,0,0,0,0,0,0,1"},
                                                                  {15, "1,1,0,0,0,0,0,0,0,1"},
                                                                  {20, "0,1,1,0,0,0,0,0,0,0"}}));
}

std::vector<StimulusEvent> events_of(const std::string& file, uint32_t clock_hz) {
  Stimulus s;
  std::string error;
  EXPECT_TRUE(load_stimulus(file, clock_hz, s, &error)) << error;
  std::vector<StimulusEvent> out;
  s.take_until(NO_MORE_EVENTS - 1, out);
  return out;
}

// GTKWave's converter takes the file to its own format and back; what comes back (written by
// GTKWave's code, with its own header and $dumpvars) holds the same changes at the same times.
TEST_F(Vcd, GtkwaveConvertsItAndBackWithTheSameChanges) {
  if (!installed("vcd2fst") || !installed("fst2vcd")) GTEST_SKIP() << "gtkwave (vcd2fst, fst2vcd) is not installed";
  VcdWriter w;
  write_toggles(w, path("t.vcd"), 20'000'000);
  EXPECT_EQ(run("vcd2fst t.vcd t.fst"), "");
  run("fst2vcd -o back.vcd t.fst");
  // One cycle's changes may come back in another order: they are of different signals.
  const auto sorted = [](std::vector<StimulusEvent> events) {
    std::stable_sort(events.begin(), events.end(), [](const StimulusEvent& a, const StimulusEvent& b) {
      return std::tie(a.cycle, a.kind, a.pin.port, a.pin.bit) < std::tie(b.cycle, b.kind, b.pin.port, b.pin.bit);
    });
    return events;
  };
  const std::vector<StimulusEvent> ours = events_of(path("t.vcd"), 20'000'000);
  ASSERT_EQ(ours.size(), 7u);
  EXPECT_NE(slurp(dir / "back.vcd").find("$dumpvars"), std::string::npos);  // GTKWave's own writing
  EXPECT_EQ(sorted(events_of(path("back.vcd"), 20'000'000)), sorted(ours));
}

// A stimulus written out as a trace reads back as the same stimulus.
TEST_F(Vcd, AStimulusWrittenAsATraceReadsBackTheSame) {
  Stimulus s;
  std::string error;
  ASSERT_TRUE(parse_stimulus("clock RB0 period 6 duty 50% from 3 until 40\n"
                             "repeat every 25 times 3 {\n at 0 RD7 = 1\n at 1 RD7 = z\n at 2 RD7 = 0\n}\n"
                             "at 10 AN3 = 1.234V\nat 30 AN3 = 0V\nat 12 RE2 = 1\n",
                             "s.stim", 32'768, s, &error))
      << error;
  std::vector<StimulusEvent> events;
  s.take_until(NO_MORE_EVENTS - 1, events);
  ASSERT_EQ(events.size(), 13u + 9u + 3u);

  VcdWriter w;
  ASSERT_TRUE(w.open(path("r.vcd"), 32'768, "stimulus", {{"RB0"}, {"RD7"}, {"RE2"}, {"AN3", 1, VcdSignal::Kind::real}},
                     &error))
      << error;
  for (const StimulusEvent& e : events) {
    if (e.kind == StimulusEvent::Kind::analog) {
      ASSERT_TRUE(w.change_real(e.cycle, 3, e.millivolts / 1000.0));
      continue;
    }
    const size_t signal = e.pin == Pin{1, 0} ? 0 : e.pin == Pin{3, 7} ? 1 : 2;
    ASSERT_TRUE(e.drive == PinDrive::released ? w.release(e.cycle, signal)
                                              : w.change(e.cycle, signal, e.drive == PinDrive::high));
  }
  ASSERT_TRUE(w.close(100, &error)) << error;
  EXPECT_EQ(events_of(path("r.vcd"), 32'768), events);
}


// A program on the target with a stimulus and a trace: it makes RB1 an output, sleeps with INT
// enabled, and sets RB1 when RB0's rise (during cycle 100) wakes it (the BSF at 101, RB1 high at
// its end); it then loops on a GOTO, in whose cycles RB0's fall (at 300) lands. sigrok's reader sees each edge at its cycle (a
// sample a cycle at 4 MHz), the stimulus's own included, not the end of the instruction it fell in.
TEST_F(Vcd, AProgramsPinsWithAStimulusAreTracedAtTheirCycles) {
  if (!installed("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
  std::ofstream(dir / "pins.stim") << "clock 4MHz\nat 100 RB0 = 1\nat 300 RB0 = 0\n";
  std::unique_ptr<StimulusWorld> world;
  std::string error;
  ASSERT_TRUE(make_stimulus_world(path("pins.stim"), path("t.vcd"), 4'000'000, world, &error)) << error;
  {
    DebugTarget target(std::make_unique<pic::TargetCore>());
    // bsf STATUS,RP0 / bcf TRISB,1 / bcf STATUS,RP0 / bsf INTCON,INTE / sleep / bsf PORTB,1 / goto $
    const uint16_t program[] = {0x1683, 0x1086, 0x1283, 0x160B, 0x0063, 0x1486, 0x2806};
    target.load(0, program, 7);
    target.set_world(std::move(world));
    std::vector<Report> replies;
    const uint8_t run = 0x14;
    target.command(&run, 1, replies);
    while (target.cycles() < 400) target.run_slice(10, replies);
    EXPECT_TRUE(target.core().pin_level({1, 1}));
  }
  std::istringstream csv(run("sigrok-cli -i t.vcd -I vcd -C RB0,RB1 -O csv:header=false"));
  std::vector<std::pair<size_t, std::string>> changes;
  std::string last;
  size_t row = 0;
  for (std::string line; std::getline(csv, line);) {
    if (line.empty() || (line[0] != '0' && line[0] != '1')) continue;
    if (line != last) changes.emplace_back(row, line);
    last = line;
    ++row;
  }
  EXPECT_EQ(changes, (std::vector<std::pair<size_t, std::string>>{{0, "0,0"}, {100, "1,0"}, {102, "1,1"}, {300, "0,1"}}));
}

}  // namespace
}  // namespace emu
