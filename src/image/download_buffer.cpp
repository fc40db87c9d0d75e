/*
 * Fills the buffer in a fixed order: masked image words, zeroed block words, breakpoint marks, and
 * last the checksum, which covers all of them.
 */
#include "image/download_buffer.h"

#include "image/cksum.h"
#include "platform/trace.h"

namespace image {

uint16_t build_download_buffer(const ImageBuffer& image, std::span<const uint8_t, PROGRAM_WORDS> break_table,
                               DownloadBuffer& out) {
  for (size_t w = 0; w < PROGRAM_WORDS + INFO_BLOCK_WORDS; ++w) {
    size_t from = w < PROGRAM_WORDS ? w : INFO_BLOCK_WORD + (w - PROGRAM_WORDS);
    // The mask also clears bit 14, so a mark can come only from break_table.
    out.set_word(w, image.word(from) & WORD_MASK);
  }
  for (size_t i = 0; i < BLOCK_ZERO_COUNT; ++i) out.set_word(PROGRAM_WORDS + BLOCK_ZERO_FIRST + i, 0);
  for (size_t w = 0; w < PROGRAM_WORDS; ++w) {
    if (break_table[w] == 0) continue;
    uint16_t marked = out.word(w) | BREAKPOINT_BIT;
    out.set_word(w, marked);
    VUV_TRACE("ptr_st[%04x]=%04x,tmp=%04x\n", unsigned(w), unsigned(marked), unsigned(BREAKPOINT_BIT));
  }
  // The length is in bytes, two per word, and stops just before the checksum word.
  uint16_t c = cksum(out.bytes.data(), 2 * DOWNLOAD_CKSUM_WORD, 0xFFFF);
  out.set_word(DOWNLOAD_CKSUM_WORD, c);
  return c;
}

}  // namespace image
