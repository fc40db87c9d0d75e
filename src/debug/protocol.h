#pragma once
// The debugger's wire protocol (12-byte command header, answers that begin with four zero
// bytes) and the USB debug commands the relay sends to the emulator. Shared by the debug
// server and the vuv-dbg client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace debug {

inline constexpr uint16_t DEFAULT_PORT = 8000;
inline constexpr size_t HEADER_SIZE = 12;
inline constexpr size_t ACK_SIZE = 4;
inline constexpr size_t RECEIVE_BUFFER_SIZE = 1500;

// Command codes, byte 0 of the header. Codes not listed (0, 9, 12, 15 and above, but for the
// extension below) get no answer.
enum Command : uint8_t {
  CMD_IDENTIFY = 1,
  CMD_REINIT = 2,
  CMD_RUN = 3,
  CMD_STEP = 4,
  CMD_HALT = 5,
  CMD_WRITE = 6,
  CMD_READ = 7,
  CMD_READ_WREG = 8,
  CMD_SET_BREAK = 10,
  CMD_CLEAR_BREAK = 11,
  CMD_READ_PC = 13,
  CMD_RESET = 14,
};

// Sub-codes of write and read, byte 1 of the header.
enum Space : uint8_t {
  SPACE_PROGRAM = 0,
  SPACE_DATA = 1,
  SPACE_EEPROM = 2,
  SPACE_STACK = 3,
};

// Header fields: address and length are 32-bit little-endian; only their low 16 bits count.
struct Header {
  uint8_t code = 0;
  uint8_t space = 0;
  uint16_t address = 0;
  uint16_t length = 0;
};
std::array<uint8_t, HEADER_SIZE> encode_header(const Header& header);
Header decode_header(std::span<const uint8_t, HEADER_SIZE> bytes);

// Sizes of the blocks that follow the acknowledgement.
inline constexpr size_t TARGET_INFO_SIZE = 128;
inline constexpr size_t EEPROM_IMAGE_SIZE = 64;
inline constexpr size_t SFR_CACHE_SIZE = 512;
inline constexpr size_t STACK_CACHE_SIZE = 16;
inline constexpr size_t WREG_CACHE_SIZE = 12;
inline constexpr size_t PC_REPLY_SIZE = 4;

// The identify answer and the EEPROM contents every read returns (EEPROM is not relayed).
extern const std::array<uint8_t, TARGET_INFO_SIZE> target_info;
extern const std::array<uint8_t, EEPROM_IMAGE_SIZE> eeprom_image;

// Program memory as the debugger writes it and the emulation image holds it: little-endian
// 14-bit words, 0x3FFF for a blank word. Writes are compared over the first 4,096 words.
inline constexpr size_t PROG_SIZE = 65536;
inline constexpr size_t PROGRAM_COMPARE_SIZE = 8192;
inline constexpr size_t BREAK_TABLE_SIZE = 8192;

// USB debug commands to the emulator: one USBIO_QEN_WRITE each, multi-byte values low byte
// first, in the order code, address, length, data.
enum UsbDebug : uint8_t {
  USB_READ_SFR = 0x0A,
  USB_READ_STACK = 0x0B,
  USB_READ_WREG = 0x0C,
  USB_READ_PC = 0x0D,
  USB_WRITE_SFR = 0x0E,
  USB_WRITE_STACK = 0x0F,
  USB_SET_BREAK = 0x11,
  USB_CLEAR_BREAK = 0x12,
  USB_STEP = 0x13,
  USB_RUN = 0x14,
  USB_HALT = 0x15,
  USB_KEEP_PROGRAM = 0x16,
  USB_RESET = 0x17,
};

struct UsbDebugLayout {
  UsbDebug code;
  bool address;     // 2 bytes
  bool length;      // 2 bytes
  uint8_t data;     // data bytes that follow
};
extern const std::array<UsbDebugLayout, 13> usb_debug_commands;

// The bytes of one USB debug command, laid out by its table row.
struct UsbDebugBytes {
  std::array<uint8_t, 8> bytes{};
  int count = 0;
};
UsbDebugBytes encode_usb_command(UsbDebug code, uint16_t address = 0, uint16_t length = 0,
                                 std::span<const uint8_t> data = {});

// Emulator debug reply: a report whose byte 0 is 0xA3; byte 2 the reply code, bytes 4-5 a block
// offset, data from byte 6.
inline constexpr uint8_t DEBUG_REPLY_KIND = 0xA3;
inline constexpr size_t REPORT_SIZE = 65;
inline constexpr size_t REPLY_DATA_OFFSET = 6;
inline constexpr size_t REPLY_DATA_SIZE = 48;

// The extension: queries no IDE sends, so that what VUV says to the IDE stays as it was and a
// client that asks learns more. Their codes are bytes that never occur in UTF-8 text and are no
// letter (the HTTP guard never holds them); 0xF7 to 0xFE are left for later extensions, 0xFF is
// telnet's command byte. Each is answered at once, in turn with the connection's other commands:
// ack, a 16-bit little-endian length, then that many bytes, of which a client reads the fields
// it knows and skips the rest.
inline constexpr uint8_t CMD_EXT_CAPABILITIES = 0xF5;
inline constexpr uint8_t CMD_EXT_ANSWER_STATUS = 0xF6;
inline constexpr uint8_t EXTENSION_VERSION = 1;
inline constexpr size_t EXT_LENGTH_SIZE = 2;
inline constexpr size_t EXT_BLOCK_LIMIT = 1024;  // a larger block is no answer of VUV's

// What the extension's capability block lists: its layout's version and each extension code
// with the version of its frames.
struct Capabilities {
  uint8_t version = 0;
  std::vector<std::array<uint8_t, 2>> codes;  // {code, version}
  bool supports(uint8_t code) const;
};
// The block VUV answers the capability query with, from its length on.
std::vector<uint8_t> encode_capabilities();
// The fields of a block (after its length); nothing when it is too short for what it claims.
std::optional<Capabilities> decode_capabilities(std::span<const uint8_t> block);

// How the connection's previous answer came about.
enum class AnswerKind : uint8_t {
  None = 0,             // nothing answered yet on this connection
  Answered = 1,         // from the emulator, a cache or a constant block
  TimedOut = 2,         // from the caches after the emulator did not answer in time
  Burned = 3,           // program write: burned and verified
  Kept = 4,             // program write: the emulator already holds this program; nothing burned
  BreakpointsOnly = 5,  // program write: only breakpoints changed, relayed; nothing burned
  Refused = 6,          // program write: refused, or its burn not verified (value: the answer's)
  NotBurned = 7,        // program write acknowledged by a path that did not say it burned: never a burn
  Recorded = 8,         // breakpoint set while the target runs: VUV holds it, the emulator gets it
                        // with the next program write
};
struct AnswerStatus {
  AnswerKind kind = AnswerKind::None;
  uint8_t code = 0;   // the command answered
  uint8_t space = 0;  // its sub-code
  uint32_t value = 0; // the status value the answer carried
  bool operator==(const AnswerStatus&) const = default;
};
inline constexpr size_t ANSWER_STATUS_SIZE = 8;
// The block of the answer-status query, from its length on, and its fields.
std::vector<uint8_t> encode_answer_status(const AnswerStatus& status);
std::optional<AnswerStatus> decode_answer_status(std::span<const uint8_t> block);
// A stable English name of a kind ("answered", "timeout", "burned", "kept", ...).
const char* answer_kind_name(AnswerKind kind);

// Values of a reply request (ReplyRequests::request_reply).
enum ReplyValue : int {
  REPLY_ANSWERED = 0,        // the emulator answered, a time-out ran out, or a download verified
  REPLY_NO_VERIFY = 1,       // a download ended without a verification status
  REPLY_VERIFY_FAILED = 2,   // the downloaded program failed verification
};

// Who raised a reply request (ReplyRequests::request_reply). Only the download may
// answer a program write: a debug reply or a time-out meanwhile carries value 0, which would
// read as a verified burn.
enum ReplySource : uintptr_t {
  FROM_DOWNLOAD = 0,  // the download's start, its sender or the receiver's verification status
  FROM_EMULATOR = 1,  // a debug reply that completes an answer, or the reply time-out
};

}  // namespace debug
