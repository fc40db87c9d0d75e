/*
 * Compares two images word by word, sorting words that differ only in the mark and giving up at
 * the first other difference.
 */
#include "debug/breakpoint_marks.h"

namespace debug {

std::optional<BreakpointChanges> breakpoint_changes(std::span<const uint8_t> held, std::span<const uint8_t> now,
                                                    size_t program_words, size_t checksum_word) {
  if (held.size() != now.size() || held.size() % 2 != 0) return std::nullopt;
  BreakpointChanges changes;
  for (size_t w = 0; w < held.size() / 2; ++w) {
    if (w == checksum_word) continue;
    const uint16_t a = uint16_t(held[2 * w] | held[2 * w + 1] << 8);
    const uint16_t b = uint16_t(now[2 * w] | now[2 * w + 1] << 8);
    const uint16_t differ = a ^ b;
    if (differ == 0) continue;
    // Held 0x0123 and now 0x4123 differ by 0x4000, so w joins set; a mark beyond the program words
    // gives nullopt.
    if (w >= program_words || differ != BREAKPOINT_MARK) return std::nullopt;
    (b & BREAKPOINT_MARK ? changes.set : changes.cleared).push_back(uint16_t(w));
  }
  return changes;
}

}  // namespace debug
