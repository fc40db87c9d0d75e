#pragma once
// What the relay knows of the target: the register file, the stack, WREG and the program counter
// as the emulator last reported them, and the step/halt completion flags.
//
// Threads: the report receiver decodes debug replies into the caches (decode_reply); the
// user-interface thread reads them to answer the debugger. `mutex_` guards the four caches and
// chip_pc, so a reader always sees a reply's block whole; it is held only while bytes are copied,
// never while anything is sent. step_done and halt_done are atomics (set by the receiver, cleared
// by the user-interface thread).

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "debug/protocol.h"

namespace debug {

// Reply codes of the emulator's debug replies.
enum ReplyCode : uint8_t {
  REPLY_SFR_BLOCK = 1,
  REPLY_GP_BLOCK = 2,
  REPLY_STACK = 3,
  REPLY_WREG = 4,
  REPLY_PC = 5,
  REPLY_BREAK_SET = 6,
  REPLY_BREAK_CLEARED = 7,
  REPLY_STEP_DONE = 8,
  REPLY_RUNNING = 9,
  REPLY_HALT_DONE = 10,
  REPLY_RUN_BREAK = 11,
  REPLY_IDLE = 12,
  REPLY_RESET_RUN = 13,
};

class TargetCaches {
public:
  TargetCaches();

  // Receiver thread (any thread): stores what the reply carries. Reports of any length are
  // accepted; bytes past the end read as zero. Returns true when the debugger must now be
  // answered (a reply request with value 0 follows).
  bool decode_reply(std::span<const uint8_t> report);

  // Copies under the lock. read_sfr always yields `length` bytes: those inside the 512-byte
  // register file, then zero bytes.
  std::vector<uint8_t> read_sfr(uint16_t address, uint16_t length) const;
  std::array<uint8_t, STACK_CACHE_SIZE> stack() const;
  std::array<uint8_t, WREG_CACHE_SIZE> wreg() const;
  uint16_t chip_pc() const;
  void set_chip_pc(uint16_t pc);

  bool step_done() const { return step_done_; }
  bool halt_done() const { return halt_done_; }
  void clear_step_done() { step_done_ = false; }
  void clear_halt_done() { halt_done_ = false; }

private:
  void store_sfr_block(uint16_t offset, const uint8_t* data);
  bool store_gp_block(uint16_t offset, const uint8_t* data);

  mutable std::mutex mutex_;
  std::array<uint8_t, SFR_CACHE_SIZE> sfr_cache_{};
  std::array<uint8_t, STACK_CACHE_SIZE> stack_cache_{};
  std::array<uint8_t, WREG_CACHE_SIZE> wreg_cache_{};
  uint16_t chip_pc_ = 0;
  std::atomic<bool> step_done_{false};
  std::atomic<bool> halt_done_{false};
};

}  // namespace debug
