#pragma once
// The words a program download sends, built from the image and the breakpoint flags, with the
// checksum the user sees. Shared by the download start and by anything that shows what a
// download would send.

#include <cstdint>
#include <span>

#include "image/image_buffer.h"

namespace image {

// Program words, then the information block, then the checksum word.
inline constexpr size_t DOWNLOAD_WORDS = PROGRAM_WORDS + INFO_BLOCK_WORDS + 1;
inline constexpr size_t DOWNLOAD_CKSUM_WORD = PROGRAM_WORDS + INFO_BLOCK_WORDS;
// The emulator marks a word whose bit 14 is set as a breakpoint.
inline constexpr uint16_t BREAKPOINT_BIT = 0x4000;
// Block words 32-47 are not the chip's and go out as zero.
inline constexpr size_t BLOCK_ZERO_FIRST = 32, BLOCK_ZERO_COUNT = 16;

using DownloadBuffer = LeWords<DOWNLOAD_WORDS>;

// Fills out from image (masked to 14 bits) with bit 14 set on every program word whose
// break_table entry is not 0, tracing each such word, and stores and returns the checksum of
// everything before the checksum word.
uint16_t build_download_buffer(const ImageBuffer& image, std::span<const uint8_t, PROGRAM_WORDS> break_table,
                               DownloadBuffer& out);

}  // namespace image
