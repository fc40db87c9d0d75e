#pragma once
// The debug target: the debug commands and their replies and the run state, over a Core that
// holds the program with its breakpoints, the data memory (four banks of 128 bytes), the
// hardware stack as the host sees it (16 bytes), WREG and the program counter. The core is
// the one record of the breakpoints, whether they came with the download or by command.
// Not thread-safe: the device calls it under its state lock, from a host's call or from its
// run thread.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/report.h"
#include "model/stimulus.h"

namespace emu {

// A copy of the target's state for tests and tools.
struct TargetState {
  static constexpr int PROGRAM_WORDS = 8192;
  static constexpr int DATA_BYTES = 512;
  static constexpr int STACK_BYTES = 16;
  static constexpr int EEPROM_BYTES = 256;

  std::array<uint16_t, PROGRAM_WORDS> program{};
  std::bitset<PROGRAM_WORDS> breakpoints;
  std::array<uint8_t, DATA_BYTES> data{};  // bank * 128 + register, as read through the core
  std::array<uint8_t, STACK_BYTES> stack{};
  uint8_t wreg = 0;
  uint16_t pc = 0;
  uint64_t cycles = 0;  // instruction cycles since power-on
};

// How a Core::run ended.
struct CoreRun {
  bool at_breakpoint = false;  // the program counter is at a breakpoint, not executed
  bool watchdog_reset = false;  // the watchdog timed out and reset the target (pc 0, not executed)
  uint64_t steps = 0;          // instructions executed
  uint64_t cycles = 0;         // their instruction cycles
};

class Core;

// The world beyond the target's pins: it drives them at given cycles and hears when their
// levels change. The core calls it at the end of an instruction, under the device's lock.
class PinWorld {
public:
  virtual ~PinWorld() = default;
  // The cycle of its next event, or NO_MORE_EVENTS.
  virtual uint64_t due() const = 0;
  // The run has reached `cycle`: it does to `core` what falls due up to then.
  virtual void arrive(uint64_t cycle, Core& core) = 0;
  // The levels of port `port` (0-4: PORTA-PORTE; bit n: pin n) became `levels` at `cycle`.
  virtual void pins_changed(uint64_t cycle, int port, uint8_t levels) = 0;
};

// The instruction-set core (pic::TargetCore): it owns the target's program memory with its
// breakpoints, data memory, stack, WREG and program counter. Called with the device's state
// lock held, by one thread at a time. Addresses: program words 0-8191 (others read 0 and
// change nothing); data bank * 128 + register, 0-511 (others read 0 and write nothing); the
// stack as the 16 bytes the host sees.
class Core {
public:
  virtual ~Core() = default;
  // Power-on state; the program, its breakpoints and the general-purpose RAM stay.
  virtual void reset() = 0;
  // One instruction, breakpoint or not. True when the watchdog reset the target at its end.
  virtual bool step() = 0;
  // Executes the instruction at the program counter whatever mark it carries, then goes on
  // until the next word with a breakpoint (not executed), a watchdog reset, or until max_steps
  // have run.
  virtual CoreRun run(uint64_t max_steps) = 0;
  virtual uint16_t pc() const = 0;
  virtual uint8_t wreg() const = 0;
  // Instruction cycles executed since power-on (reset).
  virtual uint64_t cycles() const = 0;
  virtual uint8_t read_data(int address) const = 0;
  virtual void write_data(int address, uint8_t value) = 0;
  virtual std::array<uint8_t, TargetState::STACK_BYTES> stack_view() const = 0;
  virtual void write_stack_view(int index, uint8_t value) = 0;
  // The 14-bit instruction word.
  virtual uint16_t program_word(int address) const = 0;
  // Bits 0-13 the instruction; bit 14 sets the breakpoint there, or clears it.
  virtual void load_program_word(int address, uint16_t word) = 0;
  virtual bool breakpoint(int address) const = 0;
  virtual void set_breakpoint(int address, bool on) = 0;
  virtual void clear_breakpoints() = 0;
  // The watchdog's time-out in instruction cycles before the prescaler (OPTION_REG's, when
  // PSA gives it to the watchdog); 0 disables the watchdog. Kept over resets.
  virtual void set_watchdog(uint64_t period_cycles) = 0;
  // The data EEPROM, kept over resets; a write takes `cycles` instruction cycles.
  virtual std::array<uint8_t, TargetState::EEPROM_BYTES> eeprom() const = 0;
  virtual void set_eeprom(const std::array<uint8_t, TargetState::EEPROM_BYTES>& bytes) = 0;
  virtual void set_eeprom_write_cycles(uint64_t cycles) = 0;
  // A conversion on the ADC's RC clock takes `cycles` instruction cycles.
  virtual void set_adc_rc_cycles(uint64_t cycles) = 0;
  // Whether a data EEPROM write completed since the last call.
  virtual bool take_eeprom_written() = 0;
  // The bytes the target's USART sent since the last call, oldest first, each with the cycle
  // its stop bit ended.
  struct SentByte {
    uint64_t cycle;
    uint8_t byte;
  };
  virtual std::vector<SentByte> take_sent() = 0;
  // The pins: what the outside does to one, its level, a port's levels.
  virtual void drive(Pin pin, PinDrive drive) = 0;
  virtual bool pin_level(Pin pin) const = 0;
  virtual uint8_t port_levels(int port) const = 0;
  // The ADC's input on AN`channel` as a 10-bit result.
  virtual void set_analog(int channel, uint16_t value) = 0;
  // A frame at the USART's receiver, its stop bit ending now, sent at `bit_cycles` instruction
  // cycles a bit (0: at the receiver's own rate).
  virtual void receive(uint8_t byte, double bit_cycles) = 0;
  // What drives the pins and hears their changes (null: nothing); it must outlive its use.
  virtual void set_pin_world(PinWorld* world) = 0;
};

// A stimulus driving the pins, and a waveform trace of them (either may be absent): the world
// the device's target runs in. Times restart with each power-on; the trace goes on from where
// it was, so that it stays in order.
class StimulusWorld final : public PinWorld {
public:
  static constexpr int VCD_PINS = 33;  // RA0-RA5, RB0-RB7, RC0-RC7, RD0-RD7, RE0-RE2
  // clock_hz: the target's clock (four clocks an instruction cycle), for the RX bytes' rates.
  StimulusWorld(Stimulus stimulus, std::unique_ptr<class VcdWriter> vcd, uint32_t clock_hz);
  ~StimulusWorld() override;
  uint64_t due() const override { return stimulus_.next_event_cycle(); }
  void arrive(uint64_t cycle, Core& core) override;
  void pins_changed(uint64_t cycle, int port, uint8_t levels) override;
  // A power-on at `cycle` of the run before it: the stimulus starts again at 0.
  void power_on(uint64_t cycle);
  // The pins' levels now, as the trace's first values.
  void start(const Core& core);
  // Ends the trace at `cycle` of the run (so that a viewer shows how long the last levels
  // lasted). False with a reason in *error when the trace could not be written.
  bool finish(uint64_t cycle, std::string* error);
  // The signals a waveform trace of the pins has.
  static std::vector<struct VcdSignal> pin_signals();

private:
  Stimulus stimulus_;
  std::unique_ptr<VcdWriter> vcd_;
  uint32_t clock_hz_;
  uint64_t base_ = 0;  // the trace's cycle at the last power-on
  std::vector<StimulusEvent> events_;
  // While the stimulus acts, the cycle its event names, which the trace takes for what it
  // changes: the run reaches it only at the end of the instruction in which it falls.
  std::optional<uint64_t> event_cycle_;
};

// The world a scenario's files make: a stimulus read from `stimulus_path` and a trace written to
// `vcd_path` (each empty for none), times at the target's clock `clock_hz`. Null with nothing
// to do; false with "FILE:LINE:COLUMN: reason" (or "FILE: reason") in *error, before any run.
bool make_stimulus_world(const std::string& stimulus_path, const std::string& vcd_path, uint32_t clock_hz,
                         std::unique_ptr<StimulusWorld>& world, std::string* error);

// An analog input in millivolts as the ADC's 10-bit result against a 5 V reference.
uint16_t analog_result(uint16_t millivolts);

// Where each register reply puts the bytes of data memory: code 1 (special registers) and
// code 2 (general-purpose) blocks, each a block offset and up to two runs of data bytes.
struct RegisterRun {
  uint8_t data_from;
  uint16_t address;
  uint8_t length;
};
struct RegisterBlock {
  uint8_t code;
  uint16_t offset;
  RegisterRun runs[2];
};
extern const std::array<RegisterBlock, 12> REGISTER_BLOCKS;

class DebugTarget {
public:
  explicit DebugTarget(std::unique_ptr<Core> core);
  ~DebugTarget();  // ends the pins' trace at the cycle reached

  // A debug command (0x0A-0x17; missing bytes count as 0). Appends its replies; false for a
  // code that is not a debug command.
  bool command(const uint8_t* bytes, int count, std::vector<Report>& replies);
  // The run thread's turn: at most `steps` instructions. Appends reply 11 and stops when the
  // program counter reaches a breakpoint or the watchdog resets the target. Returns the
  // instruction cycles executed.
  uint64_t run_slice(uint64_t steps, std::vector<Report>& replies);
  bool running() const { return running_; }
  uint64_t cycles() const { return core_->cycles(); }
  void halt() { running_ = false; }
  // Whether the watchdog reset the target (in a run or a step) since the last call.
  bool take_watchdog_reset() { return std::exchange(watchdog_reset_, false); }
  // The chip's configuration: the watchdog and the EEPROM's write time.
  void set_timing(uint64_t watchdog_cycles, uint64_t eeprom_write_cycles, uint64_t adc_rc_cycles) {
    core_->set_watchdog(watchdog_cycles);
    core_->set_eeprom_write_cycles(eeprom_write_cycles);
    core_->set_adc_rc_cycles(adc_rc_cycles);
  }
  Core& core() { return *core_; }
  // The pins' world from here on (null: none); reset() starts its stimulus again.
  void set_world(std::unique_ptr<StimulusWorld> world);

  // A downloaded block: words at program address `address`; bit 14 marks a breakpoint.
  void load(int address, const uint16_t* words, int count);
  void clear_breakpoints() { core_->clear_breakpoints(); }
  // Halted at address 0 with the power-on values.
  void reset();

  TargetState state() const;

private:
  void register_replies(std::vector<Report>& replies) const;
  void start_running(bool stop_at_current);

  std::unique_ptr<StimulusWorld> world_;  // before core_: the core holds a pointer to it
  std::unique_ptr<Core> core_;
  bool running_ = false;
  bool leave_current_ = false;  // the run starts on a breakpoint it must not stop at
  bool watchdog_reset_ = false;
};

}  // namespace emu
