#pragma once
// The 16-bit checksum the emulator checks downloads and firmware with: CRC-16 over the
// reflected polynomial 0xA001 from `initial`, its two bytes exchanged in the result. With
// initial 0xFFFF, "123456789" gives 0x374B; no bytes give 0xFFFF.

#include <cstddef>
#include <cstdint>

namespace image {

uint16_t cksum(const uint8_t* bytes, size_t length, uint16_t initial);

}  // namespace image
