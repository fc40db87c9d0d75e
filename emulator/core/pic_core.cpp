/*
 * Runs the engine step by step until a breakpoint, halt request, step limit or watchdog reset ends
 * the run. Breakpoints are bit 14 of the words in program_, the array the engine executes from, so
 * the loop finds one by testing the word at pc. Work goes in batches: the halt request and the
 * step limit are looked at before each batch, and a paced run sleeps after it.
 */
#include "core/pic_core.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace pic {
namespace {

class SteadyClock final : public PaceClock {
public:
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void sleep_until(std::chrono::nanoseconds when) override {
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(when)));
  }
};

constexpr uint64_t UNPACED_BATCH = 1 << 16;  // steps between looks at the halt request
constexpr uint64_t BATCHES_PER_SECOND = 1000;
constexpr uint64_t CLOCKS_PER_CYCLE = 4;
// A paced run that falls this far behind (a busy machine, a debugger holding it) keeps time
// afresh from there instead of racing to catch up.
constexpr std::chrono::milliseconds MAX_LAG{50};

std::chrono::nanoseconds cycles_to_time(uint64_t cycles, uint32_t clock_hz) {
  // Whole multiples of clock_hz are converted apart from the remainder so that nothing overflows:
  // the remainder is below 2^32, and 2^32 * 4e9 still fits 64 bits. At 20 MHz, 5,000,001 cycles
  // give 1,000,000,200 ns. clock_hz must not be 0.
  constexpr uint64_t NS = 1'000'000'000 * CLOCKS_PER_CYCLE;
  return std::chrono::nanoseconds((cycles / clock_hz) * NS + (cycles % clock_hz) * NS / clock_hz);
}

}  // namespace

PicCore::PicCore() {
  program_.fill(ERASED_WORD);
  engine_.program = program_.data();
  engine_.power_on();
}

void PicCore::load(int address, std::span<const uint16_t> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    // The 64-bit sum cannot overflow; from address -2 the first two words are dropped and the
    // third lands at 0.
    const int64_t a = int64_t(address) + int64_t(i);
    if (a >= 0 && a < PROGRAM_WORDS) program_[size_t(a)] = words[i] & (BREAKPOINT_MARK | WORD_MASK);
  }
}

uint16_t PicCore::program_word(int address) const {
  return address >= 0 && address < PROGRAM_WORDS ? program_[size_t(address)] & WORD_MASK : 0;
}

void PicCore::set_breakpoint(int address, bool on) {
  if (address < 0 || address >= PROGRAM_WORDS) return;
  uint16_t& word = program_[size_t(address)];
  word = on ? word | BREAKPOINT_MARK : word & WORD_MASK;
}

bool PicCore::breakpoint(int address) const {
  return address >= 0 && address < PROGRAM_WORDS && (program_[size_t(address)] & BREAKPOINT_MARK);
}

void PicCore::clear_breakpoints() {
  for (uint16_t& word : program_) word &= WORD_MASK;
}

void PicCore::set_pacing(uint32_t clock_hz, std::shared_ptr<PaceClock> clock) {
  clock_hz_ = clock_hz;
  clock_ = clock ? std::move(clock) : std::make_shared<SteadyClock>();
}

RunResult PicCore::run(uint64_t max_steps) {
  RunResult result;
  const uint64_t start_cycles = engine_.cycles;
  // At 20 MHz this is 5,000 steps; below 4,000 Hz the division gives 0, and the 1 keeps the loop
  // advancing.
  const uint64_t batch =
      clock_hz_ ? std::max<uint64_t>(1, clock_hz_ / CLOCKS_PER_CYCLE / BATCHES_PER_SECOND) : UNPACED_BATCH;
  uint64_t anchor_cycles = start_cycles;
  std::chrono::nanoseconds anchor_time = clock_hz_ ? clock_->now() : std::chrono::nanoseconds{};
  bool leave_start = true;  // a run resumes from the breakpoint it stopped at
  while (true) {
    // The exchange uses the request up, so one made before the run ends it with no steps.
    if (halt_requested_.exchange(false, std::memory_order_relaxed)) {
      result.reason = StopReason::halted;
      break;
    }
    if (result.steps == max_steps) {
      result.reason = StopReason::limit;
      break;
    }
    // Taking the minimum with what remains keeps the sum from overflowing, even for the largest
    // max_steps.
    const uint64_t end = result.steps + std::min(batch, max_steps - result.steps);
    uint64_t steps = result.steps;
    std::optional<StopReason> stop;
    if (leave_start) {
      ++steps;
      if (engine_.step() == 0) stop = StopReason::watchdog;
      leave_start = false;
    }
    for (; steps < end && !stop; ++steps) {
      // Asleep, the instruction at pc waits for the wake-up: a breakpoint there stops after it.
      if ((program_[engine_.pc] & BREAKPOINT_MARK) && !engine_.sleeping) {
        // Breaking here skips ++steps, so the unexecuted instruction is not counted; a watchdog
        // step is.
        stop = StopReason::breakpoint;
        break;
      }
      // 0: the watchdog reset the core, which stops the run at the reset.
      if (engine_.step() == 0) [[unlikely]]
        stop = StopReason::watchdog;
    }
    result.steps = steps;
    if (stop) {
      result.reason = *stop;
      break;
    }
    if (clock_hz_) {
      // Measured from the anchor, not from the last batch, so oversleeping does not add up.
      const std::chrono::nanoseconds due = anchor_time + cycles_to_time(engine_.cycles - anchor_cycles, clock_hz_);
      const std::chrono::nanoseconds now = clock_->now();
      if (now < due) {
        clock_->sleep_until(due);
      } else if (now - due > MAX_LAG) {
        // Both anchors move together: 80 ms late restarts the timing here, 30 ms late is made up
        // by not sleeping.
        anchor_time = now;
        anchor_cycles = engine_.cycles;
      }
    }
  }
  result.cycles = engine_.cycles - start_cycles;
  return result;
}

}  // namespace pic
