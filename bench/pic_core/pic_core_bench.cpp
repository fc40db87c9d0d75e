// Instructions per second of the core, unpaced, and how many times faster than real time that
// is for a 20 MHz part (four clocks an instruction cycle: 5 million cycles a second; GOTO, CALL,
// returns and taken skips take two). The floor is a loop that only fetches program words,
// measured in the same run; the model's debug target run slices show what the model adds.

#include <benchmark/benchmark.h>

#include "table.h"

#include <memory>
#include <vector>

#include "core/pic_core.h"
#include "core/target_core.h"
#include "model/debug_target.h"

namespace {

using namespace pic;

constexpr double PART_20MHZ_CYCLES_PER_S = 20e6 / 4;
constexpr uint64_t RUN_STEPS = 1'000'000;

// cycles 0: the run executed no instructions, so it has no real-time ratio.
void report(benchmark::State& state, uint64_t steps, double cycles) {
  state.counters["instr/s"] = benchmark::Counter(double(steps), benchmark::Counter::kIsRate);
  if (cycles > 0)
    state.counters["x20MHz"] = benchmark::Counter(cycles / PART_20MHZ_CYCLES_PER_S, benchmark::Counter::kIsRate);
}

// Counts through two file registers: a byte-wide add with carry by skip, a decrement loop.
//   loop: incf 0x20,f / btfsc STATUS,Z / incf 0x21,f / decfsz 0x22,f / goto loop / goto loop
const std::vector<uint16_t> TIGHT_LOOP = {0x0AA0, 0x1903, 0x0AA1, 0x0BA2, 0x2800, 0x2800};

// The same loop at 0x10 with TMR0 counting through a 1:2 prescaler and its interrupt served
// at 4 (bcf INTCON,T0IF / retfie).
std::vector<uint16_t> timer_loop() {
  std::vector<uint16_t> words(0x10, 0x0000);
  words[0] = 0x2810;
  words[4] = 0x110B;
  words[5] = 0x0009;
  for (uint16_t w : TIGHT_LOOP) words.push_back(w == 0x2800 ? uint16_t(0x2810) : w);
  return words;
}

void BM_FetchOnlyFloor(benchmark::State& state) {
  std::vector<uint16_t> program(PROGRAM_WORDS);
  for (size_t i = 0; i < program.size(); ++i) program[i] = TIGHT_LOOP[i % TIGHT_LOOP.size()];
  uint64_t steps = 0;
  uint16_t pc = 0;
  unsigned sum = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < RUN_STEPS; ++i) {
      sum += program[pc] & WORD_MASK;
      pc = (pc + 1) & PC_MASK;
      benchmark::DoNotOptimize(sum);
    }
    steps += RUN_STEPS;
  }
  report(state, steps, double(steps));
}
BENCHMARK(BM_FetchOnlyFloor);

void run_core(benchmark::State& state, PicCore& core, uint64_t steps_per_run) {
  uint64_t steps = 0, cycles = 0;
  for (auto _ : state) {
    const RunResult r = core.run(steps_per_run);
    steps += r.steps;
    cycles += r.cycles;
  }
  report(state, steps, double(cycles));
}

void BM_CoreTightLoop(benchmark::State& state) {
  PicCore core;
  core.load(0, TIGHT_LOOP);
  run_core(state, core, RUN_STEPS);
}
BENCHMARK(BM_CoreTightLoop);

void BM_CoreTightLoopWithTimerInterrupt(benchmark::State& state) {
  PicCore core;
  core.load(0, timer_loop());
  core.write_register(OPTION_REG, 0x00);
  core.write_register(INTCON, IC_GIE | IC_T0IE);
  run_core(state, core, RUN_STEPS);
}
BENCHMARK(BM_CoreTightLoopWithTimerInterrupt);

// The loop with a CLRWDT in it and the watchdog on at 18 ms of a 20 MHz clock: the core with
// every peripheral it models present.
void BM_CoreTightLoopWithWatchdog(benchmark::State& state) {
  std::vector<uint16_t> words = TIGHT_LOOP;
  words.insert(words.begin() + 3, 0x0064);  // clrwdt
  PicCore core;
  core.load(0, words);
  core.set_watchdog(90'000);
  run_core(state, core, RUN_STEPS);
}
BENCHMARK(BM_CoreTightLoopWithWatchdog);

// Measured on the core itself, for the model's runs.
double tight_loop_cycles_per_step() {
  PicCore core;
  core.load(0, TIGHT_LOOP);
  const RunResult r = core.run(RUN_STEPS);
  return double(r.cycles) / double(r.steps);
}

// The device model's run slices: the debug target hands each slice to the core's run.
void run_debug_target(benchmark::State& state, std::unique_ptr<emu::Core> core, double cycles_per_step) {
  emu::DebugTarget target(std::move(core));
  target.load(0, TIGHT_LOOP.data(), int(TIGHT_LOOP.size()));
  std::vector<emu::Report> replies;
  const uint8_t run = 0x14;
  target.command(&run, 1, replies);
  uint64_t steps = 0;
  for (auto _ : state) {
    target.run_slice(int(RUN_STEPS), replies);
    steps += RUN_STEPS;
  }
  report(state, steps, double(steps) * cycles_per_step);
}

void BM_ModelWithCore(benchmark::State& state) { run_debug_target(state, std::make_unique<TargetCore>(), tight_loop_cycles_per_step()); }
BENCHMARK(BM_ModelWithCore);

// Paced at 20 MHz: the run should take as long as the part would, x20MHz near 1.
void BM_CorePacedAt20MHz(benchmark::State& state) {
  PicCore core;
  core.load(0, TIGHT_LOOP);
  core.set_pacing(20'000'000);
  run_core(state, core, RUN_STEPS / 10);
}
BENCHMARK(BM_CorePacedAt20MHz)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto results = bench::run_registered(argc, argv);
  const double rate = results["BM_CoreTightLoop"].counters["instr/s"];
  const double part = 5e6;  // a 20 MHz part: four clocks per instruction cycle
  bench::row("unpaced core, instructions per second", bench::text("%.0f M/s", rate / 1e6), "20 MHz part 5 M/s",
             rate / part, ">= 50 M/s", rate >= 50e6);
  const double peripherals = results["BM_CoreTightLoopWithWatchdog"].counters["instr/s"];
  bench::row("unpaced core with its peripherals (watchdog), instructions per second",
             bench::text("%.0f M/s", peripherals / 1e6), "20 MHz part 5 M/s", peripherals / part, ">= 200 M/s",
             peripherals >= 200e6);
  const double paced = results["BM_CorePacedAt20MHz"].counters["x20MHz"];
  bench::row("core paced at 20 MHz, against real time", bench::text("%.3f x", paced), "1.000 x", paced, "about 1", -1);
  return 0;
}
