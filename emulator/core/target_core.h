#pragma once
// The instruction-set core behind the device model's debug target: emu::Core over PicCore.
// Called as every emu::Core is, under the device's state lock, one thread at a time. It runs
// unpaced: the device paces its run slices itself, so that it never sleeps holding the lock.

#include "core/pic_core.h"
#include "model/debug_target.h"

namespace pic {

class TargetCore final : public emu::Core, private Outside {
public:
  // Power-on state (W 0xAA, the special registers' power-on values); the program, its
  // breakpoints and the general-purpose RAM stay.
  void reset() override { core_.power_on(); }
  bool step() override { return core_.step() == 0; }
  emu::CoreRun run(uint64_t max_steps) override;
  uint16_t pc() const override { return core_.pc(); }
  uint8_t wreg() const override { return core_.w(); }
  uint64_t cycles() const override { return core_.cycles(); }
  // The debugger's view: every copy of a mirrored register, INDF 0, PCL the program
  // counter's low byte; a write of PCL moves the program counter.
  uint8_t read_data(int address) const override { return core_.read_register(address); }
  void write_data(int address, uint8_t value) override { core_.write_register(address, value); }
  // Eight little-endian return addresses, the top of the stack first.
  std::array<uint8_t, emu::TargetState::STACK_BYTES> stack_view() const override;
  void write_stack_view(int index, uint8_t value) override;
  uint16_t program_word(int address) const override { return core_.program_word(address); }
  // Bit 14 is the core's own breakpoint mark.
  void load_program_word(int address, uint16_t word) override { core_.load(address, {&word, 1}); }
  bool breakpoint(int address) const override { return core_.breakpoint(address); }
  void set_breakpoint(int address, bool on) override { core_.set_breakpoint(address, on); }
  void clear_breakpoints() override { core_.clear_breakpoints(); }
  void set_watchdog(uint64_t period_cycles) override { core_.set_watchdog(period_cycles); }
  std::array<uint8_t, emu::TargetState::EEPROM_BYTES> eeprom() const override { return core_.eeprom(); }
  void set_eeprom(const std::array<uint8_t, emu::TargetState::EEPROM_BYTES>& bytes) override { core_.set_eeprom(bytes); }
  void set_eeprom_write_cycles(uint64_t cycles) override { core_.set_eeprom_write_cycles(cycles); }
  void set_adc_rc_cycles(uint64_t cycles) override { core_.set_adc_rc_cycles(cycles); }
  // Takes the core's events (only the device reads them).
  bool take_eeprom_written() override { return core_.take_events() & EVENT_EEPROM_WRITTEN; }
  std::vector<SentByte> take_sent() override;
  void drive(emu::Pin pin, emu::PinDrive drive) override;
  bool pin_level(emu::Pin pin) const override { return core_.pin_level(pin.port, pin.bit); }
  uint8_t port_levels(int port) const override { return core_.port_levels(port); }
  void set_analog(int channel, uint16_t value) override { core_.set_analog(channel, value); }
  void receive(uint8_t byte, double bit_cycles) override { core_.receive(byte, bit_cycles); }
  void set_pin_world(emu::PinWorld* world) override {
    world_ = world;
    core_.set_outside(world ? this : nullptr);
  }

private:
  // The engine's outside, handed on to the world with this core to act on.
  uint64_t due() const override { return world_->due(); }
  void arrive(uint64_t cycle) override { world_->arrive(cycle, *this); }
  void pins_changed(uint64_t cycle, int port, uint8_t levels) override { world_->pins_changed(cycle, port, levels); }

  PicCore core_;
  emu::PinWorld* world_ = nullptr;
};

}  // namespace pic
