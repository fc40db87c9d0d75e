#pragma once
// A 14-bit mid-range core on its own: 8,192 words of program memory with breakpoints, the
// register file, W, the 8-level stack and the 13-bit program counter, run unpaced or at the
// speed of a clock. One thread drives it (load, step, run, the register calls); only
// request_halt may come from another thread while run is going.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/engine.h"

namespace pic {

// Time for a paced run; tests give a fake one.
class PaceClock {
public:
  virtual ~PaceClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep_until(std::chrono::nanoseconds when) = 0;
};

enum class StopReason {
  breakpoint,  // pc is at a breakpoint, not executed
  halted,      // request_halt
  limit,       // the given number of steps ran
  watchdog,    // the watchdog timed out and reset the core: pc is 0, nothing executed there
};

struct RunResult {
  StopReason reason = StopReason::limit;
  uint64_t steps = 0;
  uint64_t cycles = 0;
};

class PicCore {
public:
  // Erased program memory (0x3FFF everywhere), no breakpoints, power-on state.
  PicCore();
  PicCore(const PicCore&) = delete;
  PicCore& operator=(const PicCore&) = delete;

  // Words from program address `address` on; bit 14 of a word marks a breakpoint there, the
  // bits above it are dropped, and so are words past the end of program memory.
  void load(int address, std::span<const uint16_t> words);
  uint16_t program_word(int address) const;  // 14 bits; 0 outside program memory
  void set_breakpoint(int address, bool on);  // ignored outside program memory
  bool breakpoint(int address) const;
  void clear_breakpoints();

  // Power-on keeps the general-purpose RAM as it is and sets the special registers, W and
  // the stack; reset also keeps W, TMR0 and FSR, as the reset pin does.
  void power_on() { engine_.power_on(); }
  void reset() { engine_.reset(); }

  // One instruction (and a pending interrupt after it). Returns its instruction cycles, or 0
  // when the watchdog reset the core at its end. Asleep, the time to the wake-up (see
  // Engine::step).
  int step() { return engine_.step(); }
  // Steps until the program counter reaches a breakpoint (except where the run starts), the
  // watchdog resets the core, a halt is requested, or max_steps have run. Paced when a clock
  // is set.
  RunResult run(uint64_t max_steps);
  // Any thread. The run going on, or else the next run, stops within about a millisecond.
  void request_halt() { halt_requested_.store(true, std::memory_order_relaxed); }
  // clock_hz 0 runs unpaced. Otherwise four clocks make one instruction cycle and a run
  // sleeps every millisecond's worth of cycles until real time has caught up. clock null
  // uses the steady clock.
  void set_pacing(uint32_t clock_hz, std::shared_ptr<PaceClock> clock = nullptr);

  // The register file by linear address bank * 128 + register, as a debugger reads and
  // writes it (see Engine::view and Engine::set_view).
  uint8_t read_register(int address) const { return engine_.view(address); }
  void write_register(int address, uint8_t value) { engine_.set_view(address, value); }
  uint8_t w() const { return engine_.w; }
  void set_w(uint8_t value) { engine_.w = value; }
  uint16_t pc() const { return engine_.pc; }
  void set_pc(uint16_t address) { engine_.pc = address & PC_MASK; }
  // depth 0 is the top of the stack; eight entries, the ninth call overwrites the first.
  uint16_t stack_entry(int depth) const { return engine_.stack_entry(depth); }
  void set_stack_entry(int depth, uint16_t address) { engine_.set_stack_entry(depth, address); }
  int stack_pointer() const { return engine_.sp; }
  void set_stack_pointer(int level) { engine_.sp = uint8_t(level & (STACK_LEVELS - 1)); }
  void stack_view(std::span<uint8_t, STACK_VIEW_BYTES> out) const { engine_.stack_view(out); }
  void set_stack_view(std::span<const uint8_t, STACK_VIEW_BYTES> in) { engine_.set_stack_view(in); }

  // The watchdog's time-out in instruction cycles before OPTION's prescaler; 0 disables it
  // (as in a new core). Kept over power-on and reset.
  void set_watchdog(uint64_t period_cycles) { engine_.set_watchdog(period_cycles); }
  bool sleeping() const { return engine_.sleeping; }
  // The data EEPROM: erased (0xFF) in a new core, kept over power-on and reset, as the part
  // keeps it without power. A write takes `cycles` instruction cycles (4 ms at 20 MHz in a new
  // core); one under way keeps its end.
  const std::array<uint8_t, EEPROM_BYTES>& eeprom() const { return engine_.eeprom; }
  void set_eeprom(const std::array<uint8_t, EEPROM_BYTES>& bytes) { engine_.eeprom = bytes; }
  void set_eeprom_write_cycles(uint64_t cycles) { engine_.eeprom_write_cycles = cycles; }

  // The ADC's input on `channel` (0-7) as a 10-bit result; 0 in a new core. A conversion on
  // the RC clock takes `cycles` instruction cycles (48 us at 20 MHz in a new core).
  void set_analog(int channel, uint16_t value) {
    if (channel >= 0 && channel < ANALOG_CHANNELS) engine_.analog[size_t(channel)] = value & 0x3FF;
  }
  void set_adc_rc_cycles(uint64_t cycles) { engine_.adc_rc_cycles = cycles; }
  // The pins: port 0-4 (PORTA-PORTE) and bit. What the outside does to one takes effect at
  // once (see Engine::drive); a pin's level is what the chip and the outside make of it.
  void drive(int port, int bit, Drive drive) { engine_.drive(port, bit, drive); }
  bool pin_level(int port, int bit) const { return engine_.pin_level(port, bit); }
  uint8_t port_levels(int port) const { return engine_.port_levels(port); }
  // A frame at the USART's receiver, its stop bit ending now, sent at `bit_cycles` instruction
  // cycles a bit (0: at the receiver's own rate; see Engine::receive).
  void receive(uint8_t byte, double bit_cycles = 0) { engine_.receive(byte, bit_cycles); }
  // What drives the pins at given cycles and hears their changes; null for nothing. It must
  // outlive the core or be replaced by null. Kept over power-on and reset.
  void set_outside(Outside* outside) { engine_.set_outside(outside); }
  // The bytes the USART sent since the last call, oldest first (at most SENT_MAX).
  std::vector<SentByte> take_sent() { return std::exchange(engine_.sent, {}); }

  uint64_t cycles() const { return engine_.cycles; }
  // The EVENT_* since the last call.
  uint8_t take_events() { return std::exchange(engine_.events, uint8_t(0)); }

private:
  std::array<uint16_t, PROGRAM_WORDS> program_;  // with BREAKPOINT_MARK
  Engine engine_;
  std::atomic<bool> halt_requested_{false};
  uint32_t clock_hz_ = 0;
  std::shared_ptr<PaceClock> clock_;
};

}  // namespace pic
