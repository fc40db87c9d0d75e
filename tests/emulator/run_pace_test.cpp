// How the run thread slices and paces a run, on times the test gives.

#include <gtest/gtest.h>

#include "model/run_pace.h"

namespace {

using emu::RunPace;
using namespace std::chrono_literals;

const RunPace::Clock::time_point T0 = RunPace::Clock::time_point() + 1h;

TEST(RunPace, APacedSliceIsAMillisecondOfTheTargetsCyclesAndIsDueWhenRealTimeHasCaughtUp) {
  const struct {
    uint32_t clock_hz;
    uint64_t steps;
    uint64_t cycles;  // run in the slice
    std::chrono::nanoseconds due;
  } cases[] = {
      {20'000'000, 5000, 5000, 1ms},      // 5 million cycles a second
      {20'000'000, 5000, 7500, 1500us},   // two-cycle instructions take longer
      {4'000'000, 1000, 1000, 1ms},
      {1000, 1, 1, 4ms},                  // slower than a cycle a millisecond: one step a slice
  };
  for (const auto& c : cases) {
    RunPace pace(c.clock_hz);
    pace.restart(T0);
    EXPECT_EQ(pace.slice_steps(), c.steps) << c.clock_hz;
    // A slice that ran in no time at all still waits for its cycles' real time.
    EXPECT_EQ(pace.after_slice(c.cycles, T0, T0), T0 + c.due) << c.clock_hz;
    EXPECT_EQ(pace.after_slice(c.cycles, T0 + c.due, T0 + c.due), T0 + 2 * c.due) << c.clock_hz;
  }
}

TEST(RunPace, ARunFarBehindKeepsTimeAfreshInsteadOfRacing) {
  RunPace pace(20'000'000);
  pace.restart(T0);
  // 1 ms of cycles took 30 ms (a busy machine): behind, but within the allowed lag.
  EXPECT_EQ(pace.after_slice(5000, T0, T0 + 30ms), T0 + 1ms);
  // The next took until 100 ms: more than 50 ms behind, so time starts again from now.
  EXPECT_EQ(pace.after_slice(5000, T0 + 30ms, T0 + 100ms), T0 + 100ms);
  EXPECT_EQ(pace.after_slice(5000, T0 + 100ms, T0 + 100ms), T0 + 101ms);
  // A new run starts its own count.
  pace.restart(T0 + 1s);
  EXPECT_EQ(pace.after_slice(5000, T0 + 1s, T0 + 1s), T0 + 1s + 1ms);
}

TEST(RunPace, UnpacedSlicesGrowOrShrinkTowardsAMillisecondOfWork) {
  RunPace pace(0);
  pace.restart(T0);
  const uint64_t first = pace.slice_steps();
  EXPECT_EQ(pace.after_slice(1'000'000, T0, T0 + 100us), std::nullopt);
  EXPECT_EQ(pace.slice_steps(), 2 * first);
  EXPECT_EQ(pace.after_slice(1'000'000, T0, T0 + 1ms), std::nullopt);
  EXPECT_EQ(pace.slice_steps(), 2 * first) << "about a millisecond: kept";
  pace.after_slice(1'000'000, T0, T0 + 5ms);
  EXPECT_EQ(pace.slice_steps(), first);
  for (int i = 0; i < 64; ++i) pace.after_slice(0, T0, T0 + 1s);
  EXPECT_EQ(pace.slice_steps(), RunPace::UNPACED_STEPS_MIN);
  for (int i = 0; i < 64; ++i) pace.after_slice(0, T0, T0);
  EXPECT_EQ(pace.slice_steps(), RunPace::UNPACED_STEPS_MAX);
}

}  // namespace
