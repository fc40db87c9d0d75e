#pragma once
// Input reports as the emulator sends them: 64 bytes, byte 0 the kind (0x13 status report,
// 0xA3 debug reply), byte 2 the code. The host reads them into a 65-byte buffer whose last byte
// stays 0, so every offset here is also the offset the host reads.

#include <array>
#include <cstddef>
#include <cstdint>

namespace emu {

inline constexpr size_t REPORT_SIZE = 64;
using Report = std::array<uint8_t, REPORT_SIZE>;

inline constexpr uint8_t KIND_STATUS = 0x13;
inline constexpr uint8_t KIND_DEBUG_REPLY = 0xA3;

// Status codes the model sends; the host's table gives each its log line.
enum StatusCode : uint8_t {
  ST_BLANK_CHECK_FAILED = 4,
  ST_BLANK_CHECK_PASSED = 5,
  ST_FLASH_ERASE_ERROR = 10,
  ST_FLASH_PROGRAM_ERROR = 11,
  ST_FLASH_VERIFY_ERROR = 12,
  ST_FLASH_PROGRAMMED = 13,
  ST_FLASH_CHECKSUM_ERROR = 14,
  ST_FIRMWARE_VERSION = 27,
  ST_CONFIG_MISMATCH = 29,
  ST_4K_POSITION_USED = 30,
  ST_2K_POSITION_REFUSED = 31,
  ST_1K_POSITION_REFUSED = 32,
  ST_512_NOT_SUPPORTED = 33,
  ST_CHIP_INIT_ERROR = 34,
  ST_CHIP_INITIALISED = 35,
  ST_BLANK_CHIP_KMODE = 37,
  ST_OTP_INIT_OK = 38,
  ST_OTP_INIT_ERROR = 39,
  ST_OTP_WRITTEN = 40,
  ST_OTP_WRITE_ERROR = 41,
  ST_CHIP_VERIFIED = 42,
  ST_MAIN_VERIFY_ERROR = 43,
  ST_IFEN_WRITTEN = 44,
  ST_IFEN_WRITE_ERROR = 45,
  ST_IFEN_VERIFIED = 46,
  ST_IFEN_VERIFY_ERROR = 47,
  // Sent unasked, when a chip is put into the socket or taken out of it.
  ST_CHIP_INSERTED = 50,
  ST_CHIP_REMOVED = 51,
};

// Debug reply codes, one per debug command, 11 when a run stops at a breakpoint.
enum ReplyCode : uint8_t {
  RP_SPECIAL_REGISTERS = 1,
  RP_GENERAL_REGISTERS = 2,
  RP_STACK = 3,
  RP_WREG = 4,
  RP_PC = 5,
  RP_BREAK_SET = 6,
  RP_BREAK_CLEARED = 7,
  RP_STEPPED = 8,
  RP_RUNNING = 9,
  RP_HALTED = 10,
  RP_RUN_BREAK = 11,
  RP_PROGRAM_KEPT = 12,
  RP_RESET_RUNNING = 13,
};

// The fields a status report may carry. adr/org/rd go to offsets 6-11, low byte first; the
// position refusals put the chip's configuration word 2 in rd, so that its high byte (the
// chip's position field) lands at offset 11.
struct Status {
  uint8_t code = 0;
  uint16_t adr = 0;
  uint16_t org = 0;
  uint16_t rd = 0;
};

struct FirmwareVersion {
  uint16_t first = 0xADC0;
  uint16_t second = 0x2006;
  friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

// Offsets 12-15 carry the firmware version words in the version report only.
Report status_report(const Status& status, const FirmwareVersion& version);
// data (at most 58 bytes) goes from offset 6; the block offset (register replies) to 4-5.
Report debug_reply(uint8_t code, uint16_t block_offset = 0, const uint8_t* data = nullptr, size_t length = 0);

}  // namespace emu
