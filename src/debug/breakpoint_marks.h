#pragma once
// Telling a download image that differs from the one the emulator holds only by its breakpoint
// marks (bit 14 of a program word), so that a breakpoint change is relayed, never burned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace debug {

inline constexpr uint16_t BREAKPOINT_MARK = 0x4000;

struct BreakpointChanges {
  std::vector<uint16_t> set;      // marked now, not in the held image
  std::vector<uint16_t> cleared;  // marked in the held image, not now
};

// held and now are download images of little-endian words: program_words program words first;
// the word at checksum_word sums the marks too and is not compared. Empty when any other bit of
// any word differs (the program itself changed).
std::optional<BreakpointChanges> breakpoint_changes(std::span<const uint8_t> held, std::span<const uint8_t> now,
                                                    size_t program_words, size_t checksum_word);

}  // namespace debug
