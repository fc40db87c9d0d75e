/*
 * Turns the debugger's commands, the extension's answer blocks and the emulator's USB debug
 * commands into bytes and, where a peer sends them, back into structs. Multi-byte values are
 * shifted out low byte first, so the layout does not depend on the host's byte order. The
 * extension encoders put a 16-bit length before their fields, while the matching decoders expect
 * the block with that length already removed. The constant blocks and the USB layout table are
 * shared read-only data.
 */
#include "debug/protocol.h"

#include <algorithm>

namespace debug {
namespace {
void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

constexpr std::array<uint8_t, TARGET_INFO_SIZE> make_target_info() {
  std::array<uint8_t, TARGET_INFO_SIZE> info{};
  const char name[] = "PIC16";
  for (size_t i = 0; name[i] != 0; ++i) info[i] = uint8_t(name[i]);
  // Low byte first: 0x02C3 written at 46 in two bytes gives C3 at 46 and 02 at 47. Bytes that no
  // call covers stay zero from the initializer.
  auto put = [&](size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) info[at + i] = uint8_t(value >> (8 * i));
  };
  put(32, 3, 4);
  put(36, 12, 4);
  put(40, 200, 4);
  put(44, 2, 2);
  put(46, 0x02C3, 2);
  return info;
}

constexpr std::array<uint8_t, EEPROM_IMAGE_SIZE> make_eeprom_image() {
  std::array<uint8_t, EEPROM_IMAGE_SIZE> image{};
  // The bound stops one short of the end, so bytes 0 to 62 become 0xFF and byte 63 stays 0.
  for (size_t i = 0; i + 1 < image.size(); ++i) image[i] = 0xFF;
  return image;
}
}  // namespace

const std::array<uint8_t, TARGET_INFO_SIZE> target_info = make_target_info();
const std::array<uint8_t, EEPROM_IMAGE_SIZE> eeprom_image = make_eeprom_image();

const std::array<UsbDebugLayout, 13> usb_debug_commands = {{
    {USB_READ_SFR, false, false, 0},
    {USB_READ_STACK, false, false, 0},
    {USB_READ_WREG, false, false, 0},
    {USB_READ_PC, false, false, 0},
    {USB_WRITE_SFR, true, true, 1},
    {USB_WRITE_STACK, true, true, 2},
    {USB_SET_BREAK, true, false, 0},
    {USB_CLEAR_BREAK, true, false, 0},
    {USB_STEP, false, false, 0},
    {USB_RUN, false, false, 0},
    {USB_HALT, false, false, 0},
    {USB_KEEP_PROGRAM, false, false, 0},
    {USB_RESET, false, false, 0},
}};

std::array<uint8_t, HEADER_SIZE> encode_header(const Header& header) {
  std::array<uint8_t, HEADER_SIZE> bytes{};
  bytes[0] = header.code;
  bytes[1] = header.space;
  put32(&bytes[4], header.address);
  put32(&bytes[8], header.length);
  return bytes;
}

// Bytes 6, 7, 10 and 11 are ignored, so an address sent as 0x00012345 decodes as 0x2345.
Header decode_header(std::span<const uint8_t, HEADER_SIZE> bytes) {
  Header header;
  header.code = bytes[0];
  header.space = bytes[1];
  header.address = uint16_t(bytes[4] | bytes[5] << 8);
  header.length = uint16_t(bytes[8] | bytes[9] << 8);
  return header;
}

bool Capabilities::supports(uint8_t code) const {
  return std::any_of(codes.begin(), codes.end(), [&](const std::array<uint8_t, 2>& c) { return c[0] == code; });
}

namespace {
std::vector<uint8_t> with_length(std::vector<uint8_t> fields) {
  // The count is taken before the insert, so it covers the fields but not its own two bytes.
  const auto n = uint16_t(fields.size());
  fields.insert(fields.begin(), {uint8_t(n), uint8_t(n >> 8)});
  return fields;
}
}  // namespace

std::vector<uint8_t> encode_capabilities() {
  const uint8_t codes[][2] = {{CMD_EXT_CAPABILITIES, 1}, {CMD_EXT_ANSWER_STATUS, 1}};
  // Two codes give six field bytes, so the whole block is 06 00, version, 02, then the two pairs.
  std::vector<uint8_t> fields = {EXTENSION_VERSION, uint8_t(std::size(codes))};
  for (const auto& c : codes) fields.insert(fields.end(), {c[0], c[1]});
  return with_length(std::move(fields));
}

std::optional<Capabilities> decode_capabilities(std::span<const uint8_t> block) {
  // The first test guards the read of block[1]. A count of 2 needs at least 6 bytes; extra bytes
  // are accepted and ignored.
  if (block.size() < 2 || block.size() < 2 + 2 * size_t(block[1])) return std::nullopt;
  Capabilities out;
  out.version = block[0];
  for (size_t i = 0; i < block[1]; ++i) out.codes.push_back({block[2 + 2 * i], block[3 + 2 * i]});
  return out;
}

std::vector<uint8_t> encode_answer_status(const AnswerStatus& status) {
  std::vector<uint8_t> fields(ANSWER_STATUS_SIZE, 0);
  fields[0] = uint8_t(status.kind);
  fields[1] = status.code;
  fields[2] = status.space;
  // Byte 3 is left zero, which puts the value at bytes 4 to 7.
  put32(&fields[4], status.value);
  return with_length(std::move(fields));
}

std::optional<AnswerStatus> decode_answer_status(std::span<const uint8_t> block) {
  if (block.size() < ANSWER_STATUS_SIZE) return std::nullopt;
  AnswerStatus out;
  // The kind is not range-checked, so a value outside the enum is kept and answer_kind_name gives
  // "unknown" for it.
  out.kind = AnswerKind(block[0]);
  out.code = block[1];
  out.space = block[2];
  // The top byte is widened first: as an int, a byte of 0x80 or more shifted by 24 would reach the
  // sign bit.
  out.value = uint32_t(block[4] | block[5] << 8 | block[6] << 16 | uint32_t(block[7]) << 24);
  return out;
}

const char* answer_kind_name(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::None: return "none";
    case AnswerKind::Answered: return "answered";
    case AnswerKind::TimedOut: return "timeout";
    case AnswerKind::Burned: return "burned";
    case AnswerKind::Kept: return "kept";
    case AnswerKind::BreakpointsOnly: return "breakpoints_changed";
    case AnswerKind::Refused: return "refused";
    case AnswerKind::NotBurned: return "not_burned";
    case AnswerKind::Recorded: return "recorded";
  }
  return "unknown";
}

// The table row, not the caller, decides which fields go out. USB_WRITE_STACK with address 2,
// length 2 and data 34 12 gives 0F 02 00 02 00 34 12; these 7 bytes are the longest command,
// within the 8 available.
UsbDebugBytes encode_usb_command(UsbDebug code, uint16_t address, uint16_t length,
                                 std::span<const uint8_t> data) {
  UsbDebugBytes out;
  auto row = std::find_if(usb_debug_commands.begin(), usb_debug_commands.end(),
                          [&](const UsbDebugLayout& r) { return r.code == code; });
  // A code without a row yields count 0, not a lone code byte.
  if (row == usb_debug_commands.end()) return out;
  out.bytes[out.count++] = code;
  auto put16 = [&](uint16_t value) {
    out.bytes[out.count++] = uint8_t(value);
    out.bytes[out.count++] = uint8_t(value >> 8);
  };
  if (row->address) put16(address);
  if (row->length) put16(length);
  // Missing data bytes go out as zero and surplus ones are dropped, so a command's size depends on
  // its code alone.
  for (size_t i = 0; i < row->data; ++i) out.bytes[out.count++] = i < data.size() ? data[i] : 0;
  return out;
}

}  // namespace debug
