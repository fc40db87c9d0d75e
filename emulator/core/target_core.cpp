/*
 * Translates between the device model's types and the core's own for runs, sent bytes, pin drives
 * and the stack, leaving the work itself to PicCore.
 */
#include "core/target_core.h"

namespace pic {

static_assert(emu::TargetState::STACK_BYTES == STACK_VIEW_BYTES);
static_assert(emu::TargetState::DATA_BYTES == DATA_BYTES);
static_assert(emu::TargetState::PROGRAM_WORDS == PROGRAM_WORDS);
static_assert(emu::TargetState::EEPROM_BYTES == EEPROM_BYTES);

emu::CoreRun TargetCore::run(uint64_t max_steps) {
  const RunResult r = core_.run(max_steps);
  // A halt and a reached limit look the same to the caller: both flags are false.
  return {r.reason == StopReason::breakpoint, r.reason == StopReason::watchdog, r.steps, r.cycles};
}

std::vector<emu::Core::SentByte> TargetCore::take_sent() {
  std::vector<SentByte> out;
  for (const pic::SentByte& s : core_.take_sent()) out.push_back({s.cycle, s.byte});
  return out;
}

void TargetCore::drive(emu::Pin pin, emu::PinDrive drive) {
  // A value other than low or high releases the pin.
  const Drive d = drive == emu::PinDrive::low ? Drive::low : drive == emu::PinDrive::high ? Drive::high : Drive::released;
  core_.drive(pin.port, pin.bit, d);
}

std::array<uint8_t, emu::TargetState::STACK_BYTES> TargetCore::stack_view() const {
  std::array<uint8_t, STACK_VIEW_BYTES> bytes{};
  core_.stack_view(bytes);
  return bytes;
}

void TargetCore::write_stack_view(int index, uint8_t value) {
  if (index < 0 || index >= STACK_VIEW_BYTES) return;
  // The core takes the stack only as a whole, so one byte is changed in a copy: index 3 is the
  // high byte of the second entry.
  std::array<uint8_t, STACK_VIEW_BYTES> bytes = stack_view();
  bytes[size_t(index)] = value;
  core_.set_stack_view(bytes);
}

}  // namespace pic
