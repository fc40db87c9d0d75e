// The core against gpsim, a public simulator of the same instruction set (16F877A): random
// program memories from a fixed seed, each run from many random starting states, compared
// after every instruction (W, PC, STATUS, FSR, PCLATH, INTCON.GIE, the instruction's cycles)
// and every few instructions in every general-purpose register of every bank.
//
// A run stops before the first instruction whose outcome the two need not share: one that
// touches a register the core leaves as plain RAM (peripherals, TMR0, INTCON, unimplemented
// addresses), or one of the places where gpsim departs from the part and the core does not.
// How far each run got is counted, so a generator that stopped reaching anything would fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/pic_core.h"
#include "image_test_support.h"
#include "model/otp_chip.h"
#include "pic_test_support.h"

namespace {

using namespace pic;

constexpr uint32_t SEED = 20240611;
constexpr int IMAGES = 4;            // one gpsim session each, run side by side
constexpr int RUNS_PER_IMAGE = 100;   // starting states per program memory
constexpr int STEPS_PER_RUN = 48;
constexpr int DUMP_EVERY = 16;       // steps between comparisons of the whole register file
constexpr uint16_t CONFIG_WDT_OFF = 0x3FFB;
constexpr int MAX_REPORTED_RUNS = 10;
constexpr uint16_t MOVWF_STATUS = 0x0083;  // at 0: how each run sets STATUS

bool gpsim_installed() { return std::system("command -v gpsim >/dev/null 2>&1") == 0; }

// std::mt19937's sequence is fixed by the standard; the distributions are not, so the draws
// below use its raw output.
class Rng {
public:
  explicit Rng(uint32_t seed) : gen_(seed) {}
  uint32_t below(uint32_t n) { return gen_() % n; }
  uint8_t byte() {
    static constexpr uint8_t EDGES[] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0xF0, 0xFE, 0xFF};
    return below(2) ? EDGES[below(std::size(EDGES))] : uint8_t(below(256));
  }

private:
  std::mt19937 gen_;
};

// File operands: mostly general-purpose RAM, often the special registers both model, and
// 0x10-0x1F, which is RAM only in banks 2 and 3.
unsigned random_file(Rng& rng) {
  switch (rng.below(20)) {
    case 0: case 1: return INDF;
    case 2: return PCL;
    case 3: return STATUS;
    case 4: return FSR;
    case 5: return PCLATH;
    case 6: return 0x10 + rng.below(0x10);
    case 7: return 0x20 + rng.below(0x60);
    case 8: case 9: return 0x70 + rng.below(0x10);
    default: return 0x20 + rng.below(0x60);
  }
}

// Every instruction but RETFIE, SLEEP and the older OPTION and TRIS.
uint16_t random_instruction(Rng& rng) {
  const unsigned f = random_file(rng);
  switch (rng.below(16)) {
    case 0: case 1: case 2: case 3: case 4: case 5: {  // MOVWF and 0x01-0x0F, either destination
      const unsigned kind = rng.below(16);
      if (kind == 0) return uint16_t(0x0080 | f);
      // CLRW as gpasm writes it: gpsim takes 0x0100-0x017F but 0x0103 for invalid codes.
      if (kind == 1 && rng.below(2)) return 0x0103;
      if (kind == 1) return uint16_t(0x0180 | f);  // CLRF
      return uint16_t(kind << 8 | rng.below(2) << 7 | f);
    }
    case 6: case 7: case 8: {  // BCF, BSF, BTFSC, BTFSS
      const unsigned kind = rng.below(4);
      return uint16_t(0x1000 | kind << 10 | rng.below(8) << 7 | f);
    }
    case 9: case 10: case 11: {
      // RETLW (0x34) once in 16: a return with no call ends the run.
      static constexpr uint8_t LITERAL_OPS[] = {0x30, 0x30, 0x38, 0x38, 0x39, 0x39, 0x3A, 0x3A,
                                                0x3C, 0x3C, 0x3C, 0x3E, 0x3E, 0x3E, 0x3E, 0x34};
      const unsigned kind = LITERAL_OPS[rng.below(std::size(LITERAL_OPS))];
      return uint16_t(kind << 8 | rng.byte());
    }
    case 12: return uint16_t(0x2800 | rng.below(0x800));  // GOTO
    case 13: return uint16_t(0x2000 | rng.below(0x800));  // CALL
    default: {
      // NOP, CLRWDT, RETURN; a return with no call ends the run, so RETURN is not common.
      static constexpr uint16_t CONTROL[] = {0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                                             0x0064, 0x0064, 0x0064, 0x0064, 0x0008};
      return CONTROL[rng.below(std::size(CONTROL))];
    }
  }
}

// The 16F877A's general-purpose RAM (0x10-0x1F is RAM in banks 2 and 3 only).
bool is_general_purpose(unsigned address) {
  return address % BANK_BYTES >= (address >= 2 * BANK_BYTES ? 0x10u : 0x20u);
}

// A register both the core and gpsim give the same meaning: general-purpose RAM and the
// special registers the core models apart from TMR0 and INTCON.
bool shared_register(unsigned address) {
  const unsigned reg = address % BANK_BYTES;
  return reg == INDF || reg == PCL || reg == STATUS || reg == FSR || reg == PCLATH || is_general_purpose(address);
}

// Why the instruction `op` at the core's state is not compared, or null when it is. depth is
// the calls the run has made and not returned from.
const char* not_compared(const PicCore& core, uint16_t op, int depth) {
  if (op == 0x0009) return "RETFIE: gpsim does not set GIE";
  if ((op & 0x3800) == 0x2000 && depth == STACK_LEVELS) return "a ninth nested CALL: gpsim does not wrap the stack";
  if ((op == 0x0008 || (op & 0x3C00) == 0x3400) && depth == 0) return "a return with no call: the stack's past";
  if (op >= 0x2000 || (op & 0x3F80) == 0 || op == 0x0100 || op == 0x0103) return nullptr;  // no file operand
  const uint8_t status = core.read_register(STATUS);
  const unsigned f = op & 0x7F;
  const unsigned address =
      f == INDF ? unsigned((status & ST_IRP) << 1) | core.read_register(FSR) : unsigned((status & 0x60) << 2) | f;
  if (!shared_register(address)) return "a register the core keeps as plain RAM";
  const unsigned kind = op >> 8;
  const bool writes_file = (op & 0x80) && kind < 0x10;
  const bool sets_flags = kind != 0x00 && kind != 0x0B && kind != 0x0E && kind != 0x0F;
  if (address % BANK_BYTES == STATUS && writes_file && sets_flags)
    return "STATUS as destination: gpsim takes C, DC and Z from the written value";
  return nullptr;
}

struct Checkpoint {
  uint8_t w = 0, status = 0, fsr = 0, pclath = 0, intcon = 0;
  uint16_t pc = 0;
  uint64_t cycles = 0;
  std::string executed;  // gpsim's line for the instruction before it, for messages
};
using RegisterFile = std::array<int, DATA_BYTES>;  // -1 where gpsim shows no register

Checkpoint core_checkpoint(const PicCore& core) {
  return {core.w(),        core.read_register(STATUS), core.read_register(FSR), core.read_register(PCLATH),
          core.read_register(INTCON), core.pc(), core.cycles(), {}};
}

RegisterFile core_register_file(const PicCore& core) {
  RegisterFile file{};
  for (int a = 0; a < DATA_BYTES; ++a) file[size_t(a)] = core.read_register(a);
  return file;
}

// What one session expects and where each run's checkpoints begin.
struct Session {
  std::string script;
  std::vector<Checkpoint> checkpoints;
  std::vector<RegisterFile> files;
  struct Run {
    size_t first_checkpoint;
    int steps;
    const char* stopped_by;  // null when it ran all its steps
    std::vector<std::pair<int, size_t>> files;  // after which step, which of `files`
  };
  std::vector<Run> runs;
};

std::string hex_of(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// The program memory and the core's run of each starting state; the script makes gpsim run
// the same steps and print the same things.
Session plan_session(Rng& rng, const std::vector<uint16_t>& program, const std::string& hex_path) {
  Session s;
  PicCore core;
  core.load(0, program);
  std::ostringstream script;
  script << "load p16f877a " << hex_path << "\n";
  for (int a = 0; a < DATA_BYTES; ++a) {
    if (!is_general_purpose(unsigned(a)) || ADDRESS_MAP[size_t(a)].canonical != a) continue;
    const uint8_t v = rng.byte();
    core.write_register(a, v);
    script << "reg(" << hex_of(unsigned(a)) << ") = " << hex_of(v) << "\n";
  }
  const char* const CHECKPOINT = "W\npc\nstatus\nfsr\npclath\nintcon\ncycles\n";
  for (int r = 0; r < RUNS_PER_IMAGE; ++r) {
    // FSR mostly at general-purpose RAM, so that indirect access reaches something compared.
    uint8_t fsr = rng.byte();
    if (rng.below(4)) fsr = uint8_t((fsr & 0x80) | (0x20 + rng.below(0x60)));
    const uint8_t w = rng.byte(), status = uint8_t(rng.below(256)), pclath = uint8_t(rng.below(32));
    const uint16_t pc = uint16_t(rng.below(PROGRAM_WORDS));
    // gpsim's reset (which empties the stack) leaves STATUS 0x18; the MOVWF STATUS at 0 then
    // sets STATUS as an instruction does, so that gpsim's bank selection follows it.
    core.reset();
    core.write_register(STATUS, ST_TO | ST_PD);
    core.set_w(status);
    core.step();
    core.set_w(w);
    core.write_register(FSR, fsr);
    core.write_register(PCLATH, pclath);
    core.set_pc(pc);
    // gpsim's reset writes 0 to INDF, through FSR, so FSR first points at INDF itself; its pc
    // assignment sets PCLATH as well, so PCLATH comes after it.
    script << "fsr = 0\nreset\nW = " << hex_of(status) << "\nstep\nW = " << hex_of(w) << "\nfsr = " << hex_of(fsr)
           << "\npc = " << hex_of(pc) << "\npclath = " << hex_of(pclath) << "\n" << CHECKPOINT;
    Session::Run run{s.checkpoints.size(), 0, nullptr, {}};
    auto dump = [&](int after_step) {
      script << "dump r\n";
      run.files.emplace_back(after_step, s.files.size());
      s.files.push_back(core_register_file(core));
    };
    s.checkpoints.push_back(core_checkpoint(core));
    int depth = 0;
    for (; run.steps < STEPS_PER_RUN; ++run.steps) {
      const uint16_t op = core.program_word(core.pc());
      if ((run.stopped_by = not_compared(core, op, depth))) break;
      if ((op & 0x3800) == 0x2000) ++depth;
      if (op == 0x0008 || (op & 0x3C00) == 0x3400) --depth;
      core.step();
      script << "step\n" << CHECKPOINT;
      s.checkpoints.push_back(core_checkpoint(core));
      if ((run.steps + 1) % DUMP_EVERY == 0) dump(run.steps + 1);
    }
    if (run.steps % DUMP_EVERY != 0 || run.steps == 0) dump(run.steps);
    s.runs.push_back(std::move(run));
  }
  script << "quit\n";
  s.script = script.str();
  return s;
}

std::string hex_file(const std::vector<uint16_t>& program) {
  std::string hex;
  for (size_t a = 0; a < program.size(); a += 8)
    hex += image_test::word_record(uint16_t(a), {program.begin() + long(a), program.begin() + long(a) + 8});
  hex += image_test::word_record(0x2007, {CONFIG_WDT_OFF});
  return hex + image_test::END_RECORD;
}

// gpsim's answers in the order the script asked for them.
struct Answers {
  std::vector<Checkpoint> checkpoints;
  std::vector<RegisterFile> files;
};

Answers parse_gpsim(const std::string& output) {
  static const std::regex VALUE(R"(^(W|pc|status|fsr|pclath|intcon) = 0x([0-9a-f]+)\s*$)");
  static const std::regex CYCLES(R"(^\d+ = 0x([0-9A-Fa-f]+)\s*$)");
  static const std::regex EXECUTED(R"(^0x[0-9A-F]{16} p16f877a (0x[0-9A-F]{4} 0x[0-9A-F]{4} .*?)\s*$)");
  static const std::regex ROW(R"(^([0-9a-f]{4}):  ((?:[0-9a-f-]{2} ){15}[0-9a-f-]{2}))");
  Answers a;
  Checkpoint c;
  RegisterFile file{};
  std::istringstream in(output);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // gpsim's prompt comes before each answer on the same line.
    while (line.starts_with("**gpsim> ")) line.erase(0, 9);
    if (std::regex_match(line, m, VALUE)) {
      const unsigned v = unsigned(std::stoul(m[2], nullptr, 16));
      const std::string name = m[1];
      if (name == "W") c.w = uint8_t(v);
      else if (name == "pc") c.pc = uint16_t(v);
      else if (name == "status") c.status = uint8_t(v);
      else if (name == "fsr") c.fsr = uint8_t(v);
      else if (name == "pclath") c.pclath = uint8_t(v);
      else c.intcon = uint8_t(v);
    } else if (std::regex_match(line, m, CYCLES)) {
      c.cycles = std::stoull(m[1], nullptr, 16);
      a.checkpoints.push_back(c);
      c = {};
    } else if (std::regex_search(line, m, EXECUTED)) {
      c.executed = m[1];
    } else if (std::regex_search(line, m, ROW)) {
      const unsigned row = unsigned(std::stoul(m[1], nullptr, 16));
      const std::string bytes = m[2];
      for (unsigned i = 0; i < 16 && row + i < DATA_BYTES; ++i) {
        const std::string b = bytes.substr(3 * i, 2);
        file[row + i] = b == "--" ? -1 : int(std::stoul(b, nullptr, 16));
      }
      if (row == DATA_BYTES - 16) a.files.push_back(file);
    }
  }
  return a;
}

// The first difference between gpsim's checkpoint and the core's, or "".
std::string difference(const Checkpoint& gpsim, const Checkpoint& core, bool compare_cycles) {
  std::string d;
  auto check = [&](const char* name, unsigned g, unsigned c) {
    if (g != c && d.empty()) d = std::string(name) + " gpsim " + hex_of(g) + ", core " + hex_of(c);
  };
  check("W", gpsim.w, core.w);
  check("PC", gpsim.pc, core.pc);
  check("STATUS", gpsim.status, core.status);
  check("FSR", gpsim.fsr, core.fsr);
  check("PCLATH", gpsim.pclath, core.pclath);
  check("INTCON.GIE", gpsim.intcon & IC_GIE, core.intcon & IC_GIE);
  if (compare_cycles) check("cycles", unsigned(gpsim.cycles), unsigned(core.cycles));
  return d;
}

std::string file_difference(const RegisterFile& gpsim, const RegisterFile& core) {
  for (unsigned a = 0; a < DATA_BYTES; ++a)
    if (is_general_purpose(a) && gpsim[a] != core[a])
      return "register " + hex_of(a) + " gpsim " + hex_of(unsigned(gpsim[a])) + ", core " + hex_of(unsigned(core[a]));
  return "";
}

TEST(Differential, RandomProgramsRunAsInGpsim) {
  if (!gpsim_installed())
    GTEST_SKIP() << "gpsim is not installed (scripts/setup.sh installs it): the core is not compared with it";
  image_test::TempDir dir;
  Rng rng(SEED);
  std::vector<Session> sessions;
  std::string command;
  for (int i = 0; i < IMAGES; ++i) {
    std::vector<uint16_t> program(PROGRAM_WORDS);
    for (uint16_t& word : program) word = random_instruction(rng);
    program[0] = MOVWF_STATUS;
    const std::string name = "image" + std::to_string(i);
    const std::string hex_path = dir.file(name + ".hex", hex_file(program));
    sessions.push_back(plan_session(rng, program, hex_path));
    const std::string script_path = dir.file(name + ".stc", sessions.back().script);
    command += "gpsim -i -c '" + script_path + "' </dev/null >'" + (dir.path() / (name + ".out")).string() + "' 2>&1 & ";
  }
  ASSERT_EQ(std::system((command + "wait").c_str()), 0);

  int reported = 0, steps = 0, runs = 0;
  std::map<std::string, int> stops;  // why runs ended early
  for (int i = 0; i < IMAGES; ++i) {
    const Session& s = sessions[size_t(i)];
    const std::string output = pic_test::slurp(dir.path() / ("image" + std::to_string(i) + ".out"));
    const Answers a = parse_gpsim(output);
    ASSERT_EQ(a.checkpoints.size(), s.checkpoints.size()) << "gpsim's output for image " << i << ":\n"
                                                          << output.substr(output.size() - std::min<size_t>(output.size(), 2000));
    ASSERT_EQ(a.files.size(), s.files.size()) << "image " << i;
    for (size_t r = 0; r < s.runs.size(); ++r) {
      const Session::Run& run = s.runs[r];
      ++runs;
      steps += run.steps;
      if (run.stopped_by) ++stops[run.stopped_by];
      std::string found;
      for (int k = 0; k <= run.steps && found.empty(); ++k) {
        const size_t n = run.first_checkpoint + size_t(k);
        // gpsim counts a CALL at the last address, 0x1FFF, as one cycle.
        const bool cycles = k >= 1 && s.checkpoints[n - 1].pc != PC_MASK;
        Checkpoint g = a.checkpoints[n], c = s.checkpoints[n];
        if (cycles) {
          g.cycles -= a.checkpoints[n - 1].cycles;
          c.cycles -= s.checkpoints[n - 1].cycles;
        }
        found = difference(g, c, cycles);
        for (const auto& [after_step, f] : run.files)
          if (found.empty() && after_step == k) found = file_difference(a.files[f], s.files[f]);
        if (!found.empty()) found = "step " + std::to_string(k) + " (" + a.checkpoints[n].executed + "): " + found;
      }
      if (!found.empty() && reported++ < MAX_REPORTED_RUNS)
        ADD_FAILURE() << "image " << i << ", run " << r << ", from " << hex_of(s.checkpoints[run.first_checkpoint].pc)
                      << ", " << found;
    }
  }
  // Most runs get well into their steps; if they stopped reaching anything, nothing was compared.
  EXPECT_GT(steps, runs * STEPS_PER_RUN / 4) << steps << " steps compared in " << runs << " runs";
  std::printf("[ compared ] %d runs, %d instructions with gpsim; runs ended early before:\n", runs, steps);
  for (const auto& [why, count] : stops) std::printf("[ compared ] %4d %s\n", count, why.c_str());
}

// Whole programs for the peripherals, run to the same breakpoints in both. The watchdog's
// time-out comes from the configuration words as the chip is burned (WDTPS 1:1, FINTOSC 20 MHz),
// and gpsim's __CONFIG at 0x2007 gives its part the same watchdog setting.
// A pin gpsim's stimulus drives (its name there, e.g. "portb0") and the core's outside drives
// the same: its level from power-on, then its level from each cycle on.
struct PinDrive {
  const char* gpsim_pin;
  int port, bit;
  bool initial;
  std::vector<std::pair<uint64_t, bool>> changes;
};

// The core's outside for the pins a case drives.
class PinScript final : public Outside {
public:
  PinScript(PicCore& core, const std::vector<PinDrive>& pins) : core_(core) {
    for (const PinDrive& p : pins) {
      core.drive(p.port, p.bit, p.initial ? Drive::high : Drive::low);
      for (const auto& [cycle, high] : p.changes) events_.push_back({cycle, p.port, p.bit, high});
    }
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.cycle < b.cycle; });
  }
  uint64_t due() const override { return next_ < events_.size() ? events_[next_].cycle : NEVER; }
  void arrive(uint64_t cycle) override {
    for (; next_ < events_.size() && events_[next_].cycle <= cycle; ++next_)
      core_.drive(events_[next_].port, events_[next_].bit, events_[next_].high ? Drive::high : Drive::low);
  }
  void pins_changed(uint64_t, int, uint8_t) override {}

private:
  struct Event {
    uint64_t cycle;
    int port, bit;
    bool high;
  };
  PicCore& core_;
  std::vector<Event> events_;
  size_t next_ = 0;
};

// gpsim's commands for the same drives: an asynchronous stimulus a pin, attached through a node.
std::string gpsim_stimuli(const std::vector<PinDrive>& pins) {
  std::string script;
  for (size_t k = 0; k < pins.size(); ++k) {
    const PinDrive& p = pins[k];
    script += "stimulus asynchronous_stimulus\ninitial_state " + std::to_string(p.initial) + "\nstart_cycle 0\n{ ";
    for (size_t i = 0; i < p.changes.size(); ++i)
      script += (i ? ", " : "") + std::to_string(p.changes[i].first) + "," + std::to_string(p.changes[i].second);
    const std::string n = std::to_string(k);
    script += " }\nname s" + n + "\nend\nnode n" + n + "\nattach n" + n + " s" + n + " " + p.gpsim_pin + "\n";
  }
  return script;
}

struct PeripheralCase {
  const char* name;
  std::string body;  // with its __CONFIG for gpsim; the breakpoints at its fixed addresses
  std::vector<uint16_t> breakpoints;
  int runs;          // runs to a breakpoint (or a watchdog reset on the core), a checkpoint each
  // Where gpsim's timing departs from the part, as the data sheet has it: the cycle counts are
  // not compared, and this says why.
  const char* gpsim_timing_departs = nullptr;
  std::vector<PinDrive> pins = {};  // what drives pins from outside
};

constexpr image::ConfigWords WATCHDOG_1_1 = {0x3FFF, 0x3FFF, 0x3F1F};  // WDTEN 1, WDTPS 1:1

// The watchdog on for gpsim's part, OPTION_REG as given, and W, Z and FSR set (their power-on
// values are undefined). Six words, 0-5.
std::string with_option(const char* option) {
  return std::string(R"(
        __CONFIG 0x3FFF
        org     0
        bsf     STATUS,RP0
        movlw   )") + option + R"(
        movwf   OPTION_REG
        bcf     STATUS,RP0
        clrw
        clrf    FSR
)";
}

constexpr const char* FORGOTTEN_CLRWDT = R"(
        clrwdt
loop    goto    loop
)";

const PeripheralCase PERIPHERAL_CASES[] = {
    {"a forgotten CLRWDT resets the part, TO 0 and PD 1, 18 ms after the last one",
     with_option("0x08") + FORGOTTEN_CLRWDT, {0}, 3},  // PSA 1, PS 0: the watchdog at 1:1
    {"the watchdog through OPTION's prescaler at 1:2", with_option("0x09") + FORGOTTEN_CLRWDT, {0}, 2},
    {"with the prescaler on TMR0 the watchdog runs at 1:1", with_option("0x07") + FORGOTTEN_CLRWDT, {0}, 2},
    {"CLRWDT in time keeps the watchdog quiet over 260,000 cycles", with_option("0x08") + R"(
        clrf    0x20
        clrf    0x21
loop    clrwdt
        decfsz  0x20,F
        goto    loop
        decfsz  0x21,F
        goto    loop
        goto    done
        org     0x40
done    movf    0x21,W
        goto    $
)",
     {0x40, 0}, 1},
    {"the watchdog ends SLEEP 18 ms after it (TO 0, PD 0) and resets the part 18 ms later (TO 0, PD still 0)",
     with_option("0x08") + R"(
        sleep
wake    goto    $               ; 7
)",
     {0, 7}, 2},
    {"a data EEPROM write with the EECON2 sequence, WR cleared at its end, EEIF, the byte read back",
     with_option("0x08") + R"(
        bsf     STATUS,RP1      ; bank 2
        movlw   0x05
        movwf   EEADR
        movlw   0x5A
        movwf   EEDATA
        bsf     STATUS,RP0      ; bank 3
        bcf     EECON1,EEPGD
        bsf     EECON1,WREN
        movlw   0x55
        movwf   EECON2
        movlw   0xAA
        movwf   EECON2
        bsf     EECON1,WR
wait    btfsc   EECON1,WR
        goto    wait
        movf    EECON1,W        ; WREN only
        bcf     EECON1,WREN
        goto    read
        org     0x30
read    bcf     STATUS,RP0      ; bank 2
        clrf    EEDATA
        bsf     STATUS,RP0
        bsf     EECON1,RD
        bcf     STATUS,RP0
        movf    EEDATA,W        ; 0x5A
        goto    flags
        org     0x40
flags   bcf     STATUS,RP1      ; bank 0
        movf    PIR2,W          ; EEIF
        goto    done
        org     0x50
done    goto    $
)",
     {0x30, 0x40, 0x50}, 3,
     "gpsim ends a write about 20 cycles after WR; the data sheet's write time is 4 ms typical "
     "(TDEW), 20,000 cycles at 20 MHz"},
    {"TMR1 counts instruction cycles at 1:1 and 1:8, from the cycle of the write that starts it; its overflow sets TMR1IF",
     R"(
        __CONFIG 0x3FFB
        org     0
start   clrw
        clrf    FSR
        clrf    TMR1L
        clrf    TMR1H
        movlw   0x01            ; on, 1:1
        movwf   T1CON
        nop
        nop
        movf    TMR1L,W
        goto    at_1_8
        org     0x20
at_1_8  movlw   0x31            ; on, 1:8
        movwf   T1CON
        clrf    TMR1L           ; clears the prescaler
        movlw   0x40
        movwf   0x20
count   decfsz  0x20,F
        goto    count
        movf    TMR1L,W
        goto    overflow
        org     0x40
overflow movlw  0xFF
        movwf   TMR1H
        movlw   0xF0
        movwf   TMR1L
wait    btfss   PIR1,TMR1IF
        goto    wait
        movf    PIR1,W
        goto    $               ; 0x47
)",
     {0x20, 0x40, 0x47}, 3},
    {"TMR2 counts at 1:1 from the cycle of the write that starts it; its match with PR2 sets TMR2IF",
     R"(
        __CONFIG 0x3FFB
        org     0
start   clrw
        clrf    FSR
        clrf    TMR2
        movlw   0x04            ; on, 1:1
        movwf   T2CON
        nop
        nop
        movf    TMR2,W
        goto    match
        org     0x20
match   bsf     STATUS,RP0
        movlw   0x09
        movwf   PR2
        bcf     STATUS,RP0
        clrf    TMR2
        bcf     PIR1,TMR2IF
wait    btfss   PIR1,TMR2IF
        goto    wait
        movf    PIR1,W
        goto    $               ; 0x28
)",
     {0x20, 0x28}, 2,
     "gpsim's TMR2 counts 1 to PR2 + 1 and matches one increment late; the data sheet's TMR2 counts 0 to PR2 "
     "and goes to 0 with the match on the increment after PR2"},
    {"the USART's transmitter: TXIF at once with SPEN and TXEN, TRMT clear while a byte is sent, set after its frame",
     R"(
        __CONFIG 0x3FFB
        org     0
start   clrf    FSR
        bsf     STATUS,RP0
        movlw   0x01            ; 8 cycles a bit
        movwf   SPBRG
        movlw   0x24            ; TXEN, BRGH
        movwf   TXSTA
        bcf     STATUS,RP0
        bsf     RCSTA,SPEN
        nop
        movf    PIR1,W          ; TXIF
        goto    sent
        org     0x20
sent    movlw   'h'
        movwf   TXREG
        nop
        bsf     STATUS,RP0
        movf    TXSTA,W         ; TRMT clear
        goto    wait
        org     0x30
wait    btfss   TXSTA,TRMT
        goto    wait
        movf    TXSTA,W
        goto    $               ; 0x33
)",
     {0x20, 0x30, 0x33}, 3},
    {"the ADC: GO clears after 12 TAD at Fosc/8 and sets ADIF; with nothing on AN0 the result is 0",
     R"(
        __CONFIG 0x3FFB
        org     0
start   clrf    FSR
        bsf     STATUS,RP0
        movlw   0x80            ; right-justified, AN0-AN7 analog
        movwf   ADCON1
        bcf     STATUS,RP0
        bcf     PIR1,ADIF
        movlw   0x41            ; Fosc/8, AN0, ADON
        movwf   ADCON0
        bsf     ADCON0,GO
wait    btfsc   ADCON0,GO
        goto    wait
        movf    PIR1,W          ; ADIF
        goto    result
        org     0x20
result  movf    ADRESH,W
        iorlw   0
        goto    $               ; 0x22
)",
     {0x20, 0x22}, 2},
    {"an RB0 edge in INTEDG's direction sets INTF for the instruction after the edge's cycle (rising, then falling "
     "with INTEDG 0)",
     R"(
        __CONFIG 0x3FFB
        org     0
        clrf    FSR
        clrw
        bsf     STATUS,RP0
        movlw   0xE8            ; RBPU 1, INTEDG 1; TMR0 still (T0CS 1, PSA 1)
        movwf   OPTION_REG
        bcf     STATUS,RP0
        bcf     INTCON,INTF
rise    btfss   INTCON,INTF
        goto    rise
        bcf     INTCON,INTF     ; 9
        bsf     STATUS,RP0
        bcf     OPTION_REG,INTEDG
        bcf     STATUS,RP0
fall    btfss   INTCON,INTF
        goto    fall
        movf    INTCON,W
        goto    $               ; 0x10
)",
     {0x09, 0x10}, 2, nullptr, {{"portb0", 1, 0, false, {{100, true}, {301, false}}}}},
    {"SLEEP ends on an RB0 edge: the instruction after it runs in the cycle after the edge's",
     R"(
        __CONFIG 0x3FFB
        org     0
        clrf    FSR
        clrw
        bcf     INTCON,INTF
        bsf     INTCON,INTE
        sleep
        nop                     ; 5
        goto    $
)",
     {0x05}, 1, nullptr, {{"portb0", 1, 0, false, {{500, true}}}}},
    {"an RB4 change with the pull-ups on sets RBIF after a read of PORTB ended the mismatch; PORTB reads the pins",
     R"(
        __CONFIG 0x3FFB
        org     0
        clrf    FSR
        bsf     STATUS,RP0
        movlw   0x40            ; RBPU 0: the pull-ups on
        movwf   OPTION_REG
        bcf     STATUS,RP0
        movf    PORTB,W
        bcf     INTCON,RBIF
wait    btfss   INTCON,RBIF
        goto    wait
        movf    PORTB,W         ; RB4 low, the rest pulled up
        goto    $               ; 0x0A
)",
     {0x0A}, 1, nullptr, {{"portb4", 1, 4, true, {{200, false}}}}},
    {"TMR0 counts T0CKI's rising edges (T0CS 1, T0SE 0, no prescaler)",
     R"(
        __CONFIG 0x3FFB
        org     0
        clrf    FSR
        bsf     STATUS,RP0
        movlw   0xA8            ; RBPU 1, T0CS 1, T0SE 0, PSA 1
        movwf   OPTION_REG
        bcf     STATUS,RP0
        clrf    TMR0
wait    movf    TMR0,W
        xorlw   3
        btfss   STATUS,Z
        goto    wait
        movf    TMR0,W
        goto    $               ; 0x0B
)",
     {0x0B}, 1, nullptr, {{"porta4", 0, 4, false, {{100, true}, {120, false}, {140, true}, {160, false}, {181, true}, {200, false}}}}},
};

TEST(Differential, PeripheralProgramsRunAsInGpsim) {
  if (!gpsim_installed() || !pic_test::gpasm_installed())
    GTEST_SKIP() << "gpsim or gpasm is not installed (scripts/setup.sh installs them)";
  const uint64_t watchdog = emu::watchdog_period_cycles(WATCHDOG_1_1);
  ASSERT_EQ(watchdog, 90'000u) << "18 ms at 5 M instruction cycles a second, gpsim's default clock";
  const char* const CHECKPOINT = "W\npc\nstatus\nfsr\npclath\nintcon\ncycles\n";
  for (const PeripheralCase& c : PERIPHERAL_CASES) {
    SCOPED_TRACE(c.name);
    image_test::TempDir dir;
    const std::string source = pic_test::source(c.body);
    const std::filesystem::path hex = pic_test::assemble_hex(dir.path(), source);
    ASSERT_FALSE(hex.empty());
    PicCore core;
    core.load(0, pic_test::assemble(source));
    core.set_watchdog(watchdog);
    PinScript pins(core, c.pins);
    core.set_outside(&pins);
    std::string script = "load p16f877a " + hex.string() + "\n" + gpsim_stimuli(c.pins);
    for (const uint16_t b : c.breakpoints) {
      core.set_breakpoint(b, true);
      script += "break e " + hex_of(b) + "\n";
    }
    std::vector<Checkpoint> expected;
    for (int r = 0; r < c.runs; ++r) {
      const RunResult run = core.run(10'000'000);
      ASSERT_NE(run.reason, StopReason::limit);
      expected.push_back(core_checkpoint(core));
      script += std::string("run\n") + CHECKPOINT;
    }
    script += "quit\n";
    const std::string script_path = dir.file("case.stc", script);
    const std::string out_path = (dir.path() / "case.out").string();
    // A breakpoint gpsim never reaches would leave it running: the bound ends it.
    ASSERT_EQ(std::system(("timeout 60 gpsim -i -c '" + script_path + "' </dev/null >'" + out_path + "' 2>&1").c_str()), 0);
    const std::string output = pic_test::slurp(out_path);
    const Answers a = parse_gpsim(output);
    ASSERT_EQ(a.checkpoints.size(), expected.size()) << output.substr(output.size() - std::min<size_t>(output.size(), 2000));
    if (c.gpsim_timing_departs) std::printf("[ compared ] %s: not the cycles: %s\n", c.name, c.gpsim_timing_departs);
    for (size_t k = 0; k < expected.size(); ++k) {
      const Checkpoint& g = a.checkpoints[k];
      const Checkpoint& m = expected[k];
      if (!c.gpsim_timing_departs) {
        EXPECT_EQ(g.cycles, m.cycles) << "checkpoint " << k;
      }
      EXPECT_EQ(difference(g, m, false), "") << "checkpoint " << k << " at " << hex_of(m.pc);
    }
  }
}

}  // namespace
