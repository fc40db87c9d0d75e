/*
 * Answers the host's debug commands over a Core, keeps the run state, and ties a stimulus and a
 * waveform trace to the core's pins. A run command only sets flags; the instructions execute in
 * repeated calls of run_slice(), which also reports a breakpoint or watchdog stop. The core holds
 * a plain pointer to the StimulusWorld that DebugTarget owns, so the pointer is withdrawn before
 * the world is replaced or destroyed. While the target executes, arrive() hands due events to the
 * core, and pin changes come back through pins_changed() into the trace.
 */
#include "model/debug_target.h"

#include <algorithm>

#include "model/vcd_writer.h"

namespace emu {
namespace {

// The first byte of a command. 0x10 is not among the codes, so command() returns false for it.
enum DebugCommand : uint8_t {
  CMD_READ_DATA = 0x0A,
  CMD_READ_STACK = 0x0B,
  CMD_READ_WREG = 0x0C,
  CMD_READ_PC = 0x0D,
  CMD_WRITE_DATA = 0x0E,
  CMD_WRITE_STACK = 0x0F,
  CMD_SET_BREAK = 0x11,
  CMD_CLEAR_BREAK = 0x12,
  CMD_STEP = 0x13,
  CMD_RUN = 0x14,
  CMD_HALT = 0x15,
  CMD_PROGRAM_KEPT = 0x16,
  CMD_RESET = 0x17,
};

}  // namespace

// The last block's second run repeats 0x1E0-0x1EF: the host takes those bytes from there
// instead when bit 7 of register 0x0E of bank 1 is set, and either way they are the same.
const std::array<RegisterBlock, 12> REGISTER_BLOCKS = {{
    {RP_SPECIAL_REGISTERS, 0x00, {{0, 0x000, 32}, {0, 0, 0}}},
    {RP_SPECIAL_REGISTERS, 0x20, {{0, 0x080, 32}, {0, 0, 0}}},
    {RP_SPECIAL_REGISTERS, 0x40, {{0, 0x100, 16}, {0, 0, 0}}},
    {RP_SPECIAL_REGISTERS, 0x60, {{0, 0x180, 16}, {0, 0, 0}}},
    {RP_GENERAL_REGISTERS, 0x000, {{0, 0x020, 48}, {0, 0, 0}}},
    {RP_GENERAL_REGISTERS, 0x030, {{0, 0x050, 48}, {0, 0, 0}}},
    {RP_GENERAL_REGISTERS, 0x060, {{0, 0x0A0, 48}, {0, 0, 0}}},
    {RP_GENERAL_REGISTERS, 0x090, {{0, 0x0D0, 32}, {32, 0x110, 16}}},
    {RP_GENERAL_REGISTERS, 0x0C0, {{0, 0x120, 48}, {0, 0, 0}}},
    {RP_GENERAL_REGISTERS, 0x0F0, {{0, 0x150, 32}, {32, 0x190, 16}}},
    {RP_GENERAL_REGISTERS, 0x120, {{0, 0x1A0, 48}, {0, 0, 0}}},
    {RP_GENERAL_REGISTERS, 0x150, {{0, 0x1D0, 32}, {32, 0x1E0, 16}}},
}};

DebugTarget::DebugTarget(std::unique_ptr<Core> core) : core_(std::move(core)) { core_->reset(); }

// The core lets go of the world first, then the trace ends at the last cycle reached. A failure to
// write it is dropped here, as a destructor has nobody to tell.
DebugTarget::~DebugTarget() {
  core_->set_pin_world(nullptr);
  if (world_) world_->finish(core_->cycles(), nullptr);
}

TargetState DebugTarget::state() const {
  TargetState s;
  for (int a = 0; a < TargetState::PROGRAM_WORDS; ++a) s.program[size_t(a)] = core_->program_word(a);
  for (int a = 0; a < TargetState::DATA_BYTES; ++a) s.data[size_t(a)] = core_->read_data(a);
  for (int a = 0; a < TargetState::PROGRAM_WORDS; ++a) s.breakpoints.set(size_t(a), core_->breakpoint(a));
  s.stack = core_->stack_view();
  s.wreg = core_->wreg();
  s.pc = core_->pc();
  s.cycles = core_->cycles();
  return s;
}

// Sends one reply per block, as long as the furthest byte its runs fill. Block 0x090 takes bytes
// 0-31 from 0x0D0 and 32-47 from 0x110, so 48 bytes; an unused run has length 0 and adds nothing.
void DebugTarget::register_replies(std::vector<Report>& replies) const {
  for (const RegisterBlock& block : REGISTER_BLOCKS) {
    uint8_t data[48] = {};
    size_t length = 0;
    for (const RegisterRun& run : block.runs)
      for (int i = 0; i < run.length; ++i) {
        data[run.data_from + i] = core_->read_data(run.address + i);
        length = std::max<size_t>(length, size_t(run.data_from + i + 1));
      }
    replies.push_back(debug_reply(block.code, block.offset, data, length));
  }
}

// With stop_at_current false, the first slice executes the instruction at the program counter even
// if it carries a breakpoint; otherwise a run resumed at a breakpoint would never get past it.
void DebugTarget::start_running(bool stop_at_current) {
  running_ = true;
  leave_current_ = !stop_at_current;
}

bool DebugTarget::command(const uint8_t* bytes, int count, std::vector<Report>& replies) {
  uint8_t b[7] = {};
  for (int i = 0; i < count && i < 7; ++i) b[i] = bytes[i];
  // Both fields are little-endian: bytes 20 01 give address 0x0120.
  const uint16_t address = uint16_t(b[1] | b[2] << 8);
  const uint16_t length = uint16_t(b[3] | b[4] << 8);
  switch (b[0]) {
    case CMD_READ_DATA: register_replies(replies); break;
    case CMD_READ_STACK: {
      const auto stack = core_->stack_view();
      replies.push_back(debug_reply(RP_STACK, 0, stack.data(), stack.size()));
      break;
    }
    case CMD_READ_WREG: {
      const uint8_t w = core_->wreg();
      replies.push_back(debug_reply(RP_WREG, 0, &w, 1));
      break;
    }
    case CMD_READ_PC: {
      const uint8_t pc[2] = {uint8_t(core_->pc()), uint8_t(core_->pc() >> 8)};
      replies.push_back(debug_reply(RP_PC, 0, pc, 2));
      break;
    }
    case CMD_WRITE_DATA:
      // Only the first data byte travels; the new state goes back so the host can answer.
      core_->write_data(address, b[5]);
      register_replies(replies);
      break;
    case CMD_WRITE_STACK: {
      // Each byte is checked on its own: two bytes at address 15 write only the first. The sum is
      // an int, so address 0xFFFF does not wrap round to index 0.
      if (address < TargetState::STACK_BYTES) core_->write_stack_view(address, b[5]);
      if (length >= 2 && address + 1 < TargetState::STACK_BYTES) core_->write_stack_view(address + 1, b[6]);
      const auto stack = core_->stack_view();
      replies.push_back(debug_reply(RP_STACK, 0, stack.data(), stack.size()));
      break;
    }
    case CMD_SET_BREAK:
      core_->set_breakpoint(address, true);
      replies.push_back(debug_reply(RP_BREAK_SET));
      break;
    case CMD_CLEAR_BREAK:
      core_->set_breakpoint(address, false);
      replies.push_back(debug_reply(RP_BREAK_CLEARED));
      break;
    case CMD_STEP:
      running_ = false;
      // The flag stays set until take_watchdog_reset() collects it; the host gets the ordinary
      // step reply either way.
      if (core_->step()) watchdog_reset_ = true;
      replies.push_back(debug_reply(RP_STEPPED));
      break;
    case CMD_RUN:
      start_running(false);
      replies.push_back(debug_reply(RP_RUNNING));
      break;
    case CMD_HALT:
      running_ = false;
      replies.push_back(debug_reply(RP_HALTED));
      break;
    case CMD_PROGRAM_KEPT: replies.push_back(debug_reply(RP_PROGRAM_KEPT)); break;
    case CMD_RESET:
      // The target restarts and runs; a breakpoint on the reset address stops it at once.
      reset();
      // This must follow reset(), which clears running_.
      start_running(true);
      replies.push_back(debug_reply(RP_RESET_RUNNING));
      break;
    default: return false;
  }
  return true;
}

// Does nothing when halted, so a halt between two slices takes effect at the next one.
uint64_t DebugTarget::run_slice(uint64_t steps, std::vector<Report>& replies) {
  if (!running_) return 0;
  // The core executes its first instruction unchecked, so only the slice that starts a run
  // (other than a reset's) may leave a breakpoint; later slices look at it first.
  if (!leave_current_ && core_->breakpoint(core_->pc())) {
    running_ = false;
    replies.push_back(debug_reply(RP_RUN_BREAK));
    return 0;
  }
  leave_current_ = false;
  const CoreRun run = core_->run(steps);
  // A watchdog reset stops the run as a breakpoint on the reset address would, so that the
  // debugger sees it rather than a silent restart; the device says why in its trace.
  if (run.watchdog_reset) watchdog_reset_ = true;
  if (run.at_breakpoint || run.watchdog_reset) {
    running_ = false;
    replies.push_back(debug_reply(RP_RUN_BREAK));
  }
  return run.cycles;
}

// Each word also decides the breakpoint at its address: 0x7FFF loads instruction 0x3FFF with one,
// while 0x3FFF loads the same instruction and clears it.
void DebugTarget::load(int address, const uint16_t* words, int count) {
  for (int i = 0; i < count; ++i) core_->load_program_word(address + i, words[i]);
}

void DebugTarget::reset() {
  running_ = false;
  // The world needs the cycle count of the run now ending, and the core's reset starts that count
  // again at 0.
  if (world_) world_->power_on(core_->cycles());
  core_->reset();
}

void DebugTarget::set_world(std::unique_ptr<StimulusWorld> world) {
  // The assignment below destroys the old world, so the core must not point to it any more.
  core_->set_pin_world(nullptr);
  world_ = std::move(world);
  if (!world_) return;
  world_->start(*core_);
  core_->set_pin_world(world_.get());
}

// The stimulus is read before the trace is opened, so a bad stimulus leaves the trace file
// untouched. On failure world stays null.
bool make_stimulus_world(const std::string& stimulus_path, const std::string& vcd_path, uint32_t clock_hz,
                         std::unique_ptr<StimulusWorld>& world, std::string* error) {
  world.reset();
  if (stimulus_path.empty() && vcd_path.empty()) return true;
  Stimulus stimulus;
  if (!stimulus_path.empty() && !load_stimulus(stimulus_path, clock_hz, stimulus, error)) return false;
  std::unique_ptr<VcdWriter> vcd;
  if (!vcd_path.empty()) {
    vcd = std::make_unique<VcdWriter>();
    std::string reason;
    if (!vcd->open(vcd_path, clock_hz, "pic16f877a", StimulusWorld::pin_signals(), &reason)) {
      if (error) *error = vcd_path + ": " + reason;
      return false;
    }
  }
  world = std::make_unique<StimulusWorld>(std::move(stimulus), std::move(vcd), clock_hz);
  return true;
}

// 2500 mV gives 512. 5000 mV would give 1024, one more than 10 bits hold, so full scale and above
// are held at 1023.
uint16_t analog_result(uint16_t millivolts) {
  return uint16_t(std::min<uint32_t>(1023, uint32_t(millivolts) * 1024 / 5000));
}

StimulusWorld::StimulusWorld(Stimulus stimulus, std::unique_ptr<VcdWriter> vcd, uint32_t clock_hz)
    : stimulus_(std::move(stimulus)), vcd_(std::move(vcd)), clock_hz_(clock_hz) {}
// Defined here because the header only declares VcdWriter, and destroying the unique_ptr needs the
// complete type.
StimulusWorld::~StimulusWorld() = default;

// Keeps only the port and bit pairs that name a real pin. Their order fixes the signal numbers
// that pins_changed() computes, so the two must change together.
std::vector<VcdSignal> StimulusWorld::pin_signals() {
  std::vector<VcdSignal> signals;
  for (uint8_t port = 0; port < 5; ++port)
    for (uint8_t bit = 0; bit < 8; ++bit)
      if (pin_by_name(pin_name({port, bit}))) signals.push_back({pin_name({port, bit})});
  return signals;
}

void StimulusWorld::arrive(uint64_t cycle, Core& core) {
  events_.clear();
  stimulus_.take_until(cycle, events_);
  for (const StimulusEvent& e : events_) {
    event_cycle_ = e.cycle;
    switch (e.kind) {
      case StimulusEvent::Kind::pin: core.drive(e.pin, e.drive); break;
      case StimulusEvent::Kind::analog: core.set_analog(e.channel, analog_result(e.millivolts)); break;
      // Four clocks make one instruction cycle: at 4 MHz, 9600 baud is about 104.17 cycles a bit.
      // An event without a baud rate passes 0, the receiver's own rate.
      case StimulusEvent::Kind::rx: core.receive(e.byte, e.baud ? clock_hz_ / 4.0 / e.baud : 0); break;
    }
  }
  // From here on, changes are stamped with the cycle the core passes.
  event_cycle_.reset();
}

// The writer is dropped even when closing fails, so a second call returns true and later pin
// changes are ignored.
bool StimulusWorld::finish(uint64_t cycle, std::string* error) {
  if (!vcd_) return true;
  const bool closed = vcd_->close(base_ + cycle, error);
  vcd_.reset();
  return closed;
}

void StimulusWorld::pins_changed(uint64_t cycle, int port, uint8_t levels) {
  if (!vcd_) return;
  // The signals are the pins in order, port by port.
  static constexpr int FIRST[5] = {0, 6, 14, 22, 30};
  // FIRST is the running sum of COUNT, ending at 30 + 3 = 33 signals. Bit 3 of port 2 is signal 14
  // + 3 = 17, RC3.
  static constexpr int COUNT[5] = {6, 8, 8, 8, 3};
  if (port < 0 || port >= 5) return;
  const uint64_t at = base_ + event_cycle_.value_or(cycle);
  for (int bit = 0; bit < COUNT[port]; ++bit) vcd_->change(at, size_t(FIRST[port] + bit), levels >> bit & 1);
}

// Runs of 1000 and then 500 cycles leave base_ at 1500, so an event at cycle 20 of the third run
// is traced at 1520.
void StimulusWorld::power_on(uint64_t cycle) {
  base_ += cycle;
  stimulus_.rewind();
}

void StimulusWorld::start(const Core& core) {
  for (int port = 0; port < 5; ++port) pins_changed(core.cycles(), port, core.port_levels(port));
}

}  // namespace emu
