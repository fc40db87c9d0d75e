#pragma once
// How the device's run thread divides a run into slices and when each slice is due. Unpaced,
// a slice is about a millisecond of work on this machine, so that a host's call waits no
// longer than that for the state lock. Paced to a clock (four clocks an instruction cycle), a
// slice is a millisecond's worth of the target's cycles and the next one is due when real
// time has caught up with the cycles run. Plain arithmetic on the times it is given; used by
// the run thread alone.

#include <chrono>
#include <cstdint>
#include <optional>

namespace emu {

class RunPace {
public:
  using Clock = std::chrono::steady_clock;

  // clock_hz 0: unpaced.
  explicit RunPace(uint32_t clock_hz) : clock_hz_(clock_hz) {}

  // A run (or its resumption after the thread waited for other reasons) begins at `now`.
  void restart(Clock::time_point now);
  // Instructions for the next slice.
  uint64_t slice_steps() const;
  // A slice that began at `started` ran `cycles` and ended at `now`: when the next slice is
  // due (paced), or nothing (unpaced: at once). A paced run more than MAX_LAG behind keeps time
  // afresh from `now` rather than racing to catch up.
  std::optional<Clock::time_point> after_slice(uint64_t cycles, Clock::time_point started, Clock::time_point now);

  static constexpr uint64_t CLOCKS_PER_CYCLE = 4;
  static constexpr std::chrono::milliseconds MAX_LAG{50};
  static constexpr uint64_t UNPACED_STEPS_MIN = 1 << 10;
  static constexpr uint64_t UNPACED_STEPS_MAX = 1 << 24;

private:
  std::chrono::nanoseconds time_of(uint64_t cycles) const;

  const uint32_t clock_hz_;
  Clock::time_point anchor_{};
  uint64_t cycles_since_anchor_ = 0;
  uint64_t unpaced_steps_ = 1 << 16;
};

}  // namespace emu
