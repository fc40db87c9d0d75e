// Running: breakpoints from downloaded words and set by call, the halt request, the step
// limit, and pacing against a clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/pic_core.h"

namespace {

using namespace pic;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Checks how run() ends and how it is paced: it executes from the current address until a
// breakpoint, a halt request or the step limit, and reports the reason with the steps and cycles
// used. A later run() continues where the last one stopped. The pacing tests swap real time for a
// fake clock, so the expected sleeps are exact.
constexpr uint16_t NOP = 0x0000;
constexpr uint16_t GOTO_0 = 0x2800;

// Program memory of NOPs with a jump back to 0 at `loop_end`.
void load_loop(PicCore& core, int loop_end) {
  // A loop_end of 3 gives three NOPs and a goto, 4 steps and 5 cycles a pass; 0 gives a lone goto
  // that jumps to itself.
  std::vector<uint16_t> words(size_t(loop_end) + 1, NOP);
  words.back() = GOTO_0;
  core.load(0, words);
}

TEST(Run, DownloadedBit14IsABreakpointNotPartOfTheInstruction) {
  PicCore core;
  // The marked word is 0x7042; the core splits it into a breakpoint at 2 and the plain instruction
  // 0x3042.
  const std::vector<uint16_t> words = {NOP, NOP, uint16_t(BREAKPOINT_MARK | 0x3042), GOTO_0};  // movlw 0x42
  core.load(0, words);
  EXPECT_TRUE(core.breakpoint(2));
  EXPECT_EQ(core.program_word(2), 0x3042);

  RunResult r = core.run(100);
  EXPECT_EQ(r.reason, StopReason::breakpoint);
  // The stop comes before the marked instruction executes, so just the two NOPs count; step() then
  // runs it despite the breakpoint.
  EXPECT_EQ(r.steps, 2u);
  EXPECT_EQ(core.pc(), 2);

  core.step();
  EXPECT_EQ(core.w(), 0x42);
}

TEST(Run, ResumesFromTheBreakpointItStoppedAt) {
  PicCore core;
  load_loop(core, 3);
  core.set_breakpoint(1, true);
  EXPECT_EQ(core.run(100).reason, StopReason::breakpoint);
  // A run that starts on a breakpoint must execute that instruction first, or it could never get
  // past it.
  const RunResult again = core.run(100);
  EXPECT_EQ(again.reason, StopReason::breakpoint);
  EXPECT_EQ(again.steps, 4u) << "1, 2, 3 (goto), 0, then 1 again";
  EXPECT_EQ(again.cycles, 5u);
}

TEST(Run, ClearedBreakpointsNoLongerStop) {
  PicCore core;
  load_loop(core, 3);
  core.set_breakpoint(1, true);
  core.set_breakpoint(2, true);
  core.set_breakpoint(2, false);
  EXPECT_FALSE(core.breakpoint(2));
  core.set_breakpoint(PROGRAM_WORDS, true);  // outside: ignored
  // One step, from 0 to the breakpoint at 1, which is still set.
  EXPECT_EQ(core.run(100).steps, 1u);
  core.clear_breakpoints();
  const RunResult r = core.run(1000);
  EXPECT_EQ(r.reason, StopReason::limit);
  EXPECT_EQ(r.steps, 1000u);
  EXPECT_EQ(core.program_word(1), NOP);
}

TEST(Run, LoadDropsWordsPastTheEnd) {
  PicCore core;
  const std::vector<uint16_t> words = {0x3001, 0x3002, 0x3003};
  core.load(PROGRAM_WORDS - 1, words);
  // The words for -2 and -1 are dropped and the third lands at 0. Address 1 staying erased shows
  // that the earlier load did not wrap round from the end.
  core.load(-2, words);
  EXPECT_EQ(core.program_word(PROGRAM_WORDS - 1), 0x3001);
  EXPECT_EQ(core.program_word(0), 0x3003);
  EXPECT_EQ(core.program_word(1), ERASED_WORD);
  EXPECT_EQ(core.program_word(PROGRAM_WORDS), 0);
}

TEST(Run, HaltRequestedBeforeTheRunStopsItAtOnce) {
  PicCore core;
  core.request_halt();
  const RunResult r = core.run(100);
  EXPECT_EQ(r.reason, StopReason::halted);
  EXPECT_EQ(r.steps, 0u);
  EXPECT_EQ(core.run(100).reason, StopReason::limit) << "the request was used up";
}

TEST(Run, HaltFromAnotherThreadStopsAnEndlessRun) {
  PicCore core;
  load_loop(core, 0);
  // A request made before run() begins is kept for it, so the test does not depend on which thread
  // gets there first.
  std::thread halter([&] {
    std::this_thread::sleep_for(milliseconds(5));
    core.request_halt();
  });
  const RunResult r = core.run(UINT64_MAX);
  halter.join();
  EXPECT_EQ(r.reason, StopReason::halted);
}

// Time stands still except when the run sleeps, and jumps when the test says so.
class FakeClock : public PaceClock {
public:
  nanoseconds now() override {
    ++reads;
    // Reads count from 1, so the default of -1 never stalls. The lost time is added before the
    // value is returned, as if it had passed since the previous read.
    if (reads == stall_at_read) time += stall;
    return time;
  }
  void sleep_until(nanoseconds when) override {
    // Records the absolute wake-up time, not a duration.
    sleeps.push_back(when);
    time = when;
  }
  nanoseconds time{0};
  int reads = 0;
  int stall_at_read = -1;
  nanoseconds stall{0};
  std::vector<nanoseconds> sleeps;
};

// 4 MHz: one instruction cycle a microsecond, a look at the clock every 1,000 cycles.
TEST(Pacing, SleepsEveryMillisecondOfCyclesUntilRealTimeCatchesUp) {
  PicCore core;  // erased words: one-cycle instructions
  auto clock = std::make_shared<FakeClock>();
  core.set_pacing(4'000'000, clock);
  const RunResult r = core.run(3500);
  EXPECT_EQ(r.reason, StopReason::limit);
  // The last 500 cycles are paced too, although they do not fill a batch.
  EXPECT_EQ(clock->sleeps, (std::vector<nanoseconds>{milliseconds(1), milliseconds(2), milliseconds(3),
                                                     std::chrono::microseconds(3500)}));
}

TEST(Pacing, TwoCycleInstructionsTakeTwiceTheTime) {
  PicCore core;
  load_loop(core, 0);
  auto clock = std::make_shared<FakeClock>();
  core.set_pacing(4'000'000, clock);
  core.run(1000);
  // 1,000 gotos take 2,000 cycles, hence 2 ms. The single sleep shows that a batch is measured in
  // steps while its deadline is measured in cycles.
  EXPECT_EQ(clock->sleeps, (std::vector<nanoseconds>{milliseconds(2)}));
}

TEST(Pacing, AFallBehindIsNotMadeUpWithABurst) {
  PicCore core;
  auto clock = std::make_shared<FakeClock>();
  clock->stall_at_read = 3;  // the start, after batch 1, then 100 ms lost during batch 2
  clock->stall = milliseconds(100);
  core.set_pacing(4'000'000, clock);
  core.run(3000);
  // Batch 2 ends at 101 ms, past its 2 ms deadline, so it does not sleep. The schedule restarts
  // from there and batch 3 waits until 102 ms; keeping the old 3 ms deadline would let later
  // batches run without sleeping.
  EXPECT_EQ(clock->sleeps, (std::vector<nanoseconds>{milliseconds(1), milliseconds(102)}));
}

TEST(Pacing, ZeroClockRunsUnpaced) {
  PicCore core;
  auto clock = std::make_shared<FakeClock>();
  core.set_pacing(4'000'000, clock);
  core.set_pacing(0, clock);
  // Paced, these steps would have slept ten times.
  core.run(10'000);
  EXPECT_TRUE(clock->sleeps.empty());
}

}  // namespace
