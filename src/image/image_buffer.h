#pragma once
// The program image: 65,536 bytes seen as 32,768 little-endian words with 14 significant bits.
// Program words 0x0000-0x1FFF, the information block at words 0x2000-0x203F, the rest carried
// along. The byte order is kept explicit so the bytes sent to the emulator and the checksum
// over them are the same on every host.

#include <array>
#include <cstddef>
#include <cstdint>

namespace image {

inline constexpr size_t IMAGE_BYTES = 65536;
inline constexpr size_t IMAGE_WORDS = IMAGE_BYTES / 2;
inline constexpr size_t PROGRAM_WORDS = 8192;  // program_words: the chip's OTP program memory
inline constexpr size_t INFO_BLOCK_WORD = 0x2000;
inline constexpr size_t INFO_BLOCK_WORDS = 64;
inline constexpr uint16_t WORD_MASK = 0x3FFF;

// A run of little-endian 16-bit words held as bytes.
template <size_t Words>
struct LeWords {
  static constexpr size_t WORDS = Words;
  std::array<uint8_t, 2 * Words> bytes{};

  uint16_t word(size_t w) const { return uint16_t(bytes[2 * w] | (bytes[2 * w + 1] << 8)); }
  void set_word(size_t w, uint16_t value) {
    bytes[2 * w] = uint8_t(value);
    bytes[2 * w + 1] = uint8_t(value >> 8);
  }
  void fill(uint8_t value) { bytes.fill(value); }
};

using ImageBuffer = LeWords<IMAGE_WORDS>;

}  // namespace image
