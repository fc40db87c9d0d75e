/*
 * Computes a CRC-16 one byte at a time from a table built at compile time.
 */
#include "image/cksum.h"

#include <array>

namespace image {
namespace {

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i);
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint16_t, 256> TABLE = make_table();
// 128 shifts down to 1 in seven steps, and the eighth leaves just the polynomial.
static_assert(TABLE[1] == 0xC0C1 && TABLE[2] == 0xC181 && TABLE[128] == 0xA001);

}  // namespace

uint16_t cksum(const uint8_t* bytes, size_t length, uint16_t initial) {
  uint16_t c = initial;
  for (size_t i = 0; i < length; ++i) c = uint16_t((c >> 8) ^ TABLE[(c ^ bytes[i]) & 0xFF]);
  // A register of 0x4B37 is returned as 0x374B.
  return uint16_t((c >> 8) | ((c & 0xFF) << 8));
}

}  // namespace image
