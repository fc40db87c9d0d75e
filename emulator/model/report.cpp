/*
 * Lays out the 64-byte input reports from plain values; each starts zeroed, so a byte that no
 * field claims goes out as 0.
 */
#include "model/report.h"

#include <algorithm>
#include <cstring>

namespace emu {
namespace {

// The low byte goes first whatever the machine's own order: 0xADC0 is stored as C0 AD.
void put_le16(Report& r, size_t at, uint16_t value) {
  r[at] = uint8_t(value);
  r[at + 1] = uint8_t(value >> 8);
}

}  // namespace

Report status_report(const Status& status, const FirmwareVersion& version) {
  Report r{};
  r[0] = KIND_STATUS;
  r[2] = status.code;
  put_le16(r, 6, status.adr);
  put_le16(r, 8, status.org);
  put_le16(r, 10, status.rd);
  if (status.code == ST_FIRMWARE_VERSION) {
    put_le16(r, 12, version.first);
    put_le16(r, 14, version.second);
  }
  return r;
}

Report debug_reply(uint8_t code, uint16_t block_offset, const uint8_t* data, size_t length) {
  Report r{};
  r[0] = KIND_DEBUG_REPLY;
  r[2] = code;
  put_le16(r, 4, block_offset);
  // Longer data is cut to the 58 bytes left after offset 6.
  if (data) std::memcpy(&r[6], data, std::min(length, REPORT_SIZE - 6));
  return r;
}

}  // namespace emu
