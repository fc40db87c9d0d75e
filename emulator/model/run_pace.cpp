/*
 * Turns a clock rate into slice sizes and due times. A run starts with restart; slice_steps then
 * sizes each slice and after_slice counts its cycles.
 */
#include "model/run_pace.h"

#include <algorithm>

namespace emu {
namespace {
constexpr std::chrono::microseconds SLICE{1000};
}  // namespace

void RunPace::restart(Clock::time_point now) {
  anchor_ = now;
  cycles_since_anchor_ = 0;
}

uint64_t RunPace::slice_steps() const {
  if (clock_hz_ == 0) return unpaced_steps_;
  const uint64_t cycles_per_second = clock_hz_ / CLOCKS_PER_CYCLE;
  // At 20 MHz this is 5,000,000 cycles a second, so 5000 a slice; below 4000 Hz it would come to
  // 0, and a run would never advance.
  return std::max<uint64_t>(1, cycles_per_second * uint64_t(SLICE.count()) / 1'000'000);
}

std::chrono::nanoseconds RunPace::time_of(uint64_t cycles) const {
  constexpr uint64_t NS_PER_CYCLE_HZ = 1'000'000'000 * CLOCKS_PER_CYCLE;
  // Whole seconds' worth and remainder are scaled apart so that the remainder's product fits 64
  // bits for any 32-bit clock. The clock must not be 0.
  return std::chrono::nanoseconds((cycles / clock_hz_) * NS_PER_CYCLE_HZ + (cycles % clock_hz_) * NS_PER_CYCLE_HZ / clock_hz_);
}

std::optional<RunPace::Clock::time_point> RunPace::after_slice(uint64_t cycles, Clock::time_point started,
                                                               Clock::time_point now) {
  if (clock_hz_ == 0) {
    // Halve or double towards a millisecond a slice, whatever this machine's speed.
    const auto took = now - started;
    if (took > 2 * SLICE) unpaced_steps_ = std::max(UNPACED_STEPS_MIN, unpaced_steps_ / 2);
    else if (took < SLICE / 2) unpaced_steps_ = std::min(UNPACED_STEPS_MAX, unpaced_steps_ * 2);
    return std::nullopt;
  }
  cycles_since_anchor_ += cycles;
  // Due times come from the total since the anchor, so rounding does not build up from slice to
  // slice.
  const Clock::time_point due = anchor_ + std::chrono::duration_cast<Clock::duration>(time_of(cycles_since_anchor_));
  if (now - due > MAX_LAG) {
    restart(now);
    return now;
  }
  return due;
}

}  // namespace emu
