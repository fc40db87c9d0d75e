#pragma once
// The burn flow of the programmer side of the device: initialise (0x18), program blocks
// (0x19 A L) and the information block (0x1A). It decides each answer from the chip's state
// and what the burn has told it so far:
//  - at initialise it reads only the chip: absent (34), burned in a mode it cannot burn (33),
//    no free position left (30, 31, 32), else 38;
//  - the first block gives the place: burn_offset = 2A (A is half the word address of the
//    burn's first word, plus half the bytes sent before), the position's size from L; before
//    any bit is written it refuses a position other than 0 on a blank chip (37), a size other
//    than the chip's mode (29) or a position already used (30, 31, 32);
//  - the information block's configuration words (block words 6-8) name mode and position;
//    they must agree with the blocks, and the row and configuration words are then written.
// Writing only clears bits, so verification (43, 47) reports the first word that reads back
// other than sent. Not thread-safe: the device calls it under its state lock.

#include <cstdint>
#include <vector>

#include "model/otp_chip.h"
#include "model/report.h"

namespace emu {

class OtpProgrammer {
public:
  static constexpr int BLOCK_BYTES_MAX = 0x2000;

  explicit OtpProgrammer(OtpChip& chip) : chip_(chip) {}

  std::vector<Status> initialise();
  // words: the block's L words as received (bit 14 marks a breakpoint, not stored in the chip);
  // complete: every byte of the block arrived since the previous command.
  std::vector<Status> burn_block(uint16_t a, uint16_t l, const uint16_t* words, bool complete);
  // words: the 32 words sent before the command.
  std::vector<Status> burn_info(const uint16_t* words, bool complete);

  // Program word address of the last accepted block's first word (the program itself starts
  // at 0 whatever its place in the chip); -1 when the last block was refused.
  int last_block_program_address() const { return last_program_address_; }
  // Chip word address of that block's first word (while the former is not -1).
  int last_block_chip_address() const { return burn_offset_ + last_program_address_; }
  // A burn is under way (initialise accepted, information block not yet written).
  bool active() const { return active_; }
  // The burn ends without a word written (a step the device did not carry out).
  void abort() {
    active_ = false;
    last_program_address_ = -1;
  }

private:
  std::vector<Status> refuse(Status status);
  Status position_refusal() const;

  OtpChip& chip_;
  bool active_ = false;
  int burn_offset_ = 0;   // chip word address of the burn's first word
  int words_done_ = 0;    // words of this burn written so far
  int max_words_ = 0;     // the most this burn may write (its position's size)
  int last_program_address_ = -1;
};

}  // namespace emu
