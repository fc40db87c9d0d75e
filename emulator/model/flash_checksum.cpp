/*
 * Shifts each byte through the CRC register low bit first; a zero length reads nothing and gives
 * 0xFFFF.
 */
#include "model/flash_checksum.h"

namespace emu {

uint16_t flash_checksum(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return uint16_t((crc >> 8) | (crc << 8));
}

}  // namespace emu
