// Instructions per second of the core, unpaced, and how many times faster than real time that
// is for a 20 MHz part (four clocks an instruction cycle: 5 million cycles a second; GOTO, CALL,
// returns and taken skips take two). The floor is a loop that only fetches program words,
// measured in the same run; the model's debug target run slices show what the model adds.

#include <benchmark/benchmark.h>

#include "table.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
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

// The long program run beside gpsim: four nested DECFSZ loops, about 10^8 instruction cycles
// (2 x 256^3 passes of three cycles), then a GOTO to itself at DONE, where both stop.
const std::vector<uint16_t> LONG_LOOP = {
    0x3002, 0x00A3, 0x01A0, 0x01A1, 0x01A2,  // movlw 2 / movwf 0x23 / clrf 0x20, 0x21, 0x22
    0x0BA0, 0x2805, 0x0BA1, 0x2805,          // a: decfsz 0x20 / goto a / decfsz 0x21 / goto a
    0x0BA2, 0x2805, 0x0BA3, 0x2805,          // decfsz 0x22 / goto a / decfsz 0x23 / goto a
    0x280D,                                  // done: goto done
};
constexpr uint16_t LONG_LOOP_DONE = 0x0D;

// Intel HEX of the words at 0, with the 16F877A's configuration word (0x2007) turning its
// watchdog off, as the core's is.
std::string intel_hex(const std::vector<uint16_t>& words) {
  std::string out;
  const auto record = [&](uint16_t address, const std::vector<uint8_t>& bytes) {
    unsigned sum = unsigned(bytes.size()) + (address >> 8) + (address & 0xFF);
    out += bench::text(":%02X%04X00", unsigned(bytes.size()), address);
    for (uint8_t b : bytes) {
      out += bench::text("%02X", b);
      sum += b;
    }
    out += bench::text("%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  };
  for (size_t i = 0; i < words.size(); i += 8) {
    std::vector<uint8_t> bytes;
    for (size_t k = i; k < std::min(words.size(), i + 8); ++k) bytes.insert(bytes.end(), {uint8_t(words[k]), uint8_t(words[k] >> 8)});
    record(uint16_t(2 * i), bytes);
  }
  record(2 * 0x2007, {0xFB, 0x3F});
  return out + ":00000001FF\n";
}

struct PeerRun {
  double seconds;
  uint64_t cycles;
};

// gpsim (p16f877a) on the long program to DONE, the whole process timed; nothing when gpsim
// is missing or says no cycle count.
std::optional<PeerRun> run_gpsim(const std::filesystem::path& dir) {
  if (std::system("command -v gpsim >/dev/null 2>&1") != 0) return std::nullopt;
  std::ofstream(dir / "long.hex") << intel_hex(LONG_LOOP);
  std::ofstream(dir / "long.stc") << "load p16f877a " << (dir / "long.hex").string() << "\nbreak e "
                                  << bench::text("0x%X", LONG_LOOP_DONE) << "\nrun\ncycles\nquit\n";
  const std::string command =
      "gpsim -i -c '" + (dir / "long.stc").string() + "' </dev/null >'" + (dir / "long.out").string() + "' 2>&1";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(dir / "long.out");
  static const std::regex CYCLES(R"(^(?:\*\*gpsim> )*\d+ = 0x([0-9A-Fa-f]+)\s*$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, CYCLES)) return PeerRun{seconds, std::stoull(m[1], nullptr, 16)};
  return std::nullopt;
}

// The core on the long program to DONE, the same instruction cycles as gpsim.
PeerRun run_core_long() {
  PicCore core;
  core.load(0, LONG_LOOP);
  core.set_breakpoint(LONG_LOOP_DONE, true);
  const auto start = std::chrono::steady_clock::now();
  core.run(UINT64_MAX);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), core.cycles()};
}

// The core and gpsim side by side on the long program: how many times faster the core is.
void peer_row() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / bench::text("vuv-bench-gpsim-%lld", static_cast<long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const std::optional<PeerRun> peer = run_gpsim(dir);
  const PeerRun core = run_core_long();
  std::filesystem::remove_all(dir);
  const std::string figure = "the core against gpsim on a 10^8-cycle loop (run side by side)";
  if (!peer) {
    bench::row(figure, "gpsim not run (missing, or it gave no cycle count)", "-", 0, ">= 3 x", -1);
    return;
  }
  std::printf("long loop: the core %.3f s for %llu cycles, gpsim %.3f s for %llu cycles (its start included)\n",
              core.seconds, static_cast<unsigned long long>(core.cycles), peer->seconds,
              static_cast<unsigned long long>(peer->cycles));
  if (peer->cycles != core.cycles) {
    bench::row(figure, bench::text("cycles differ: core %llu, gpsim %llu", static_cast<unsigned long long>(core.cycles),
                                   static_cast<unsigned long long>(peer->cycles)),
               "-", 0, ">= 3 x", 0);
    return;
  }
  const double ratio = peer->seconds / core.seconds;
  bench::row(figure, bench::text("%.1f x (core %.2f s, gpsim %.2f s)", ratio, core.seconds, peer->seconds), "gpsim 1 x",
             ratio, ">= 3 x", ratio >= 3);
}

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
  peer_row();
  bench::row("core paced at 20 MHz, against real time", bench::text("%.3f x", paced), "1.000 x", paced, "about 1", -1);
  return 0;
}
