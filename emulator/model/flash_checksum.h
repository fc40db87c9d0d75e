#pragma once
// The checksum the bootloader checks blocks and whole files with: CRC-16 over the reflected
// polynomial 0xA001 from 0xFFFF, its two result bytes exchanged ("123456789" gives 0x374B).
// The device computes it on its own, bit by bit as small firmware does.

#include <cstddef>
#include <cstdint>

namespace emu {

uint16_t flash_checksum(const uint8_t* bytes, size_t length);

}  // namespace emu
