/*
 * Decodes the emulator's debug replies into cached copies of the target's registers, stack, WREG
 * and program counter, and hands out copies of them. A reply's code selects a table row, which
 * names the effect to apply and whether the debugger is then due an answer. Register contents
 * arrive as several blocks that two offset tables scatter over the register file. Some
 * general-purpose blocks also depend on bytes cached by earlier blocks, so the order in which a
 * dump arrives matters.
 */
#include "debug/target_caches.h"

#include <algorithm>
#include <cstring>

#include "platform/trace.h"

namespace debug {
namespace {

// Register values the debugger sees before the emulator has reported any (banks 0 and 2, then
// banks 1 and 3).
struct InitialRegister {
  uint8_t reg;
  uint8_t value;
};
constexpr InitialRegister even_bank_registers[] = {{0x01, 0xBD}, {0x03, 0x1C}, {0x04, 0x1C}, {0x05, 0x03}};
constexpr InitialRegister odd_bank_registers[] = {{0x01, 0xFF}, {0x03, 0x19}, {0x04, 0xBB}, {0x05, 0x1F},
                                                  {0x06, 0xFF}, {0x08, 0x08}, {0x0B, 0x01}};
constexpr std::array<uint8_t, STACK_CACHE_SIZE> initial_stack = {0x00, 0x00, 0x81, 0x27, 0x6B, 0x04, 0x4B, 0x39,
                                                                 0xFB, 0x15, 0xE2, 0x19, 0xFB, 0x1C, 0x54, 0x3F};
constexpr uint8_t initial_wreg = 0xAA;
constexpr size_t BANK_SIZE = 128;

// Special-register blocks (reply code 1): block offset -> where its bytes go.
struct SfrBlock {
  uint16_t offset;
  uint16_t dest;
  uint8_t count;
};
// The last two blocks store only 16 bytes each because 0x110 and 0x190 onwards are filled by
// general-purpose blocks. Block 0x20 covers 0x080-0x09F and so brings in the bank-select register
// at 0x08E.
constexpr SfrBlock sfr_blocks[] = {{0x00, 0x000, 32}, {0x20, 0x080, 32}, {0x40, 0x100, 16}, {0x60, 0x180, 16}};

// General-purpose blocks (reply code 2), 48 data bytes each. A block either lands whole at
// `dest`, or is split: 32 bytes at `dest`, bank 0's shared bytes 0x70-0x7F repeated at
// `dest` + 32, and the last 16 bytes at `high_dest`. The last block of a dump lands its last 16
// bytes only when the bank-select bit is set, and completes the dump.
struct GpBlock {
  uint16_t offset;
  uint16_t dest;
  bool split;
  uint16_t high_dest;
  // When set, the last 16 data bytes are dropped unless the cached bank-select bit is set.
  bool high_needs_bank_bit;
  bool completes;
};
constexpr GpBlock gp_blocks[] = {
    {0x000, 0x020, false, 0, false, false}, {0x030, 0x050, false, 0, false, false},
    {0x060, 0x0A0, false, 0, false, false}, {0x090, 0x0D0, true, 0x110, false, false},
    {0x0C0, 0x120, false, 0, false, false}, {0x0F0, 0x150, true, 0x190, false, false},
    {0x120, 0x1A0, false, 0, false, false}, {0x150, 0x1D0, true, 0x1E0, true, true},
};
constexpr size_t SHARED_FROM = 0x070;
constexpr size_t SHARED_SIZE = 16;
constexpr size_t BANK_SELECT_REGISTER = 0x08E;  // register 0x0E of bank 1
constexpr uint8_t BANK_SELECT_BIT = 0x80;

enum class Effect { None, SfrBlock, GpBlock, Stack, Wreg, Pc, StepDone, HaltDone };
struct ReplyRow {
  uint8_t code;
  Effect effect;
  const char* trace;
  // Whether the reply completes an answer. For Effect::GpBlock this value is replaced by what
  // store_gp_block returns.
  bool request;
};
constexpr ReplyRow reply_table[] = {
    {REPLY_SFR_BLOCK, Effect::SfrBlock, nullptr, false},
    {REPLY_GP_BLOCK, Effect::GpBlock, nullptr, false},  // the last block asks itself
    {REPLY_STACK, Effect::Stack, nullptr, true},
    {REPLY_WREG, Effect::Wreg, nullptr, true},
    {REPLY_PC, Effect::Pc, nullptr, true},
    {REPLY_BREAK_SET, Effect::None, nullptr, true},
    {REPLY_BREAK_CLEARED, Effect::None, nullptr, true},
    {REPLY_STEP_DONE, Effect::StepDone, nullptr, true},
    {REPLY_RUNNING, Effect::None, nullptr, false},
    {REPLY_HALT_DONE, Effect::HaltDone, nullptr, true},
    {REPLY_RUN_BREAK, Effect::None, "run break\n", true},
    {REPLY_IDLE, Effect::None, nullptr, false},
    {REPLY_RESET_RUN, Effect::None, "ICE_RST_RUN\n", true},
};

}  // namespace

// No lock is needed while the object is under construction. Registers not listed stay zero; the
// entry for register 0x03 in the even banks lands at 0x003 and, for bank 2, at 2 * 128 + 3 =
// 0x103.
TargetCaches::TargetCaches() {
  for (size_t bank = 0; bank < 4; ++bank) {
    const auto& registers = bank % 2 == 0 ? std::span<const InitialRegister>(even_bank_registers)
                                          : std::span<const InitialRegister>(odd_bank_registers);
    for (const InitialRegister& r : registers) sfr_cache_[bank * BANK_SIZE + r.reg] = r.value;
  }
  stack_cache_ = initial_stack;
  wreg_cache_[0] = initial_wreg;
}

// Returns false for a report of another kind or an unlisted code, leaving the caches and flags
// untouched. A true result comes after the store, so an answer made on the strength of it finds
// the new values in place.
bool TargetCaches::decode_reply(std::span<const uint8_t> report) {
  // Work on a full-size copy so that a short report reads as zeros and a long one is cut.
  std::array<uint8_t, REPORT_SIZE> r{};
  std::copy_n(report.begin(), std::min(report.size(), r.size()), r.begin());
  if (r[0] != DEBUG_REPLY_KIND) return false;
  const uint8_t code = r[2];
  const uint16_t offset = uint16_t(r[4] | r[5] << 8);
  const uint8_t* data = &r[REPLY_DATA_OFFSET];

  auto row = std::find_if(std::begin(reply_table), std::end(reply_table),
                          [&](const ReplyRow& row) { return row.code == code; });
  if (row == std::end(reply_table)) return false;
  if (row->trace) VUV_TRACE("%s", row->trace);

  bool request = row->request;
  switch (row->effect) {
    case Effect::None:
      break;
    case Effect::SfrBlock:
      store_sfr_block(offset, data);
      break;
    case Effect::GpBlock:
      // Only the block that completes the dump asks for an answer, so the debugger gets one per
      // dump and not one per block.
      request = store_gp_block(offset, data);
      break;
    case Effect::Stack: {
      std::lock_guard lock(mutex_);
      std::copy_n(data, STACK_CACHE_SIZE, stack_cache_.begin());
      break;
    }
    case Effect::Wreg: {
      std::lock_guard lock(mutex_);
      wreg_cache_[0] = data[0];
      break;
    }
    case Effect::Pc: {
      std::lock_guard lock(mutex_);
      // Low byte first: data bytes 34 12 give 0x1234.
      chip_pc_ = uint16_t(data[0] | data[1] << 8);
      break;
    }
    case Effect::StepDone:
      // The flag is atomic, so no lock is taken; it is set before the caller learns that an answer
      // is due.
      step_done_ = true;
      break;
    case Effect::HaltDone:
      halt_done_ = true;
      break;
  }
  return request;
}

// An offset that is not in the table stores nothing. The lock is taken per matching block, after
// the lookup.
void TargetCaches::store_sfr_block(uint16_t offset, const uint8_t* data) {
  for (const SfrBlock& block : sfr_blocks) {
    if (block.offset != offset) continue;
    std::lock_guard lock(mutex_);
    std::copy_n(data, block.count, &sfr_cache_[block.dest]);
  }
}

// Returns true only for the block marked as completing the dump, even if its last 16 bytes were
// held back. An unknown offset stores nothing and returns false.
bool TargetCaches::store_gp_block(uint16_t offset, const uint8_t* data) {
  for (const GpBlock& block : gp_blocks) {
    if (block.offset != offset) continue;
    std::lock_guard lock(mutex_);
    if (!block.split) {
      std::copy_n(data, REPLY_DATA_SIZE, &sfr_cache_[block.dest]);
      return block.completes;
    }
    std::copy_n(data, 32, &sfr_cache_[block.dest]);
    // The shared bytes come from the cache, not from this report, so block 0x030, which fills
    // 0x050-0x07F, has to arrive first for the copies to be current. Block 0x090, for example,
    // puts data at 0x0D0-0x0EF and the copy at 0x0F0-0x0FF.
    std::copy_n(&sfr_cache_[SHARED_FROM], SHARED_SIZE, &sfr_cache_[block.dest + 32]);
    // The bit is tested as last cached, so special-register block 0x20 must be decoded before the
    // last general-purpose block for the test to reflect the same dump.
    if (!block.high_needs_bank_bit || (sfr_cache_[BANK_SELECT_REGISTER] & BANK_SELECT_BIT) != 0)
      std::copy_n(data + 32, 16, &sfr_cache_[block.high_dest]);
    return block.completes;
  }
  return false;
}

// The result is zero-filled before the lock is taken, which keeps the allocation outside it.
// Reading 32 bytes at 0x1F0 gives 16 cached bytes followed by 16 zeros.
std::vector<uint8_t> TargetCaches::read_sfr(uint16_t address, uint16_t length) const {
  std::vector<uint8_t> out(length, 0);
  std::lock_guard lock(mutex_);
  // Without this test the subtraction below would wrap for an address past the end and the copy
  // would run outside the cache.
  if (address < sfr_cache_.size()) {
    size_t inside = std::min<size_t>(length, sfr_cache_.size() - address);
    std::copy_n(&sfr_cache_[address], inside, out.begin());
  }
  return out;
}

std::array<uint8_t, STACK_CACHE_SIZE> TargetCaches::stack() const {
  std::lock_guard lock(mutex_);
  return stack_cache_;
}

// Replies update byte 0 only; the other 11 bytes keep their initial zeros.
std::array<uint8_t, WREG_CACHE_SIZE> TargetCaches::wreg() const {
  std::lock_guard lock(mutex_);
  return wreg_cache_;
}

uint16_t TargetCaches::chip_pc() const {
  std::lock_guard lock(mutex_);
  return chip_pc_;
}

// Overrides the reported value until the next program-counter reply replaces it; the last writer
// wins.
void TargetCaches::set_chip_pc(uint16_t pc) {
  std::lock_guard lock(mutex_);
  chip_pc_ = pc;
}

}  // namespace debug
