/*
 * Decodes Intel HEX text into the image, one record at a time, until an end-of-file record or the
 * first error. Reader keeps the position, the running checksum and the line number, while the base
 * address lives in parse_hex because an address record applies to the data records after it.
 * Malformed text stops the parse, but wrong checksums and data outside the image are only listed
 * in the result. Bytes stored before an error stay in the image.
 */
#include "image/hex_parser.h"

#include <algorithm>
#include <array>

namespace image {
namespace {

// Digit values end at 15, so this one cannot be mistaken for a digit.
constexpr uint8_t NOT_HEX = 0xFF;

constexpr std::array<uint8_t, 256> make_digits() {
  std::array<uint8_t, 256> digits{};
  digits.fill(NOT_HEX);
  for (int c = '0'; c <= '9'; ++c) digits[c] = uint8_t(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = uint8_t(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = uint8_t(c - 'a' + 10);
  return digits;
}

constexpr std::array<uint8_t, 256> DIGITS = make_digits();

constexpr uint8_t DATA = 0x00;
constexpr uint8_t END_OF_FILE = 0x01;
constexpr uint8_t EXTENDED_SEGMENT_ADDRESS = 0x02;
constexpr uint8_t EXTENDED_LINEAR_ADDRESS = 0x04;
constexpr uint8_t LAST_TYPE = 0x05;  // 03 and 05, the start addresses, carry no program

// Upper addresses whose data belong to memories this system does not keep.
constexpr std::array<uint16_t, 3> DROPPED_UPPER = {0x0020, 0x0030, 0x00F0};

class Reader {
public:
  explicit Reader(std::span<const uint8_t> text) : text_(text) {}

  bool colon() {
    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  // Two hex digits; the record checksum accumulates every byte read.
  bool byte(uint8_t& out) {
    // pos_ never passes the end of the text, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 2) return false;
    uint8_t high = DIGITS[text_[pos_]], low = DIGITS[text_[pos_ + 1]];
    if (high == NOT_HEX || low == NOT_HEX) return false;
    pos_ += 2;
    out = uint8_t(high << 4 | low);
    // The sum is kept modulo 256 and includes the checksum byte, so a correct record ends at 0: 02
    // 00 00 04 00 01 add up to 07, and the checksum F9 brings that to 0x100.
    sum_ = uint8_t(sum_ + out);
    return true;
  }

  // One or more CR and LF characters; CR LF counts as one line break.
  bool line_end() {
    size_t start = pos_;
    while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) {
      // Skipping the CR of a pair keeps the line count right; a lone CR or LF counts as a line by
      // itself.
      if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
      ++pos_;
      ++line_;
    }
    return pos_ > start;
  }

  void start_record() { sum_ = 0; }
  bool sum_ok() const { return sum_ == 0; }
  int line() const { return line_; }

private:
  std::span<const uint8_t> text_;
  size_t pos_ = 0;
  uint8_t sum_ = 0;
  int line_ = 1;
};

enum class Record { other, end_of_file };

bool dropped_area(uint32_t address) {
  return std::find(DROPPED_UPPER.begin(), DROPPED_UPPER.end(), address >> 16) != DROPPED_UPPER.end();
}

// Reads one record with its line end. base is the address the last address record set.
HexError read_record(Reader& in, ImageBuffer& image, uint32_t& base, Record& kind, HexResult& result) {
  auto fail = [&](HexError error, const char* reason) {
    result.error_line = in.line();
    result.error_reason = reason;
    return error;
  };
  constexpr const char* NOT_A_RECORD = "the record's count, address or type is not two hex digits each";
  constexpr const char* CUT_SHORT = "the record ends early or holds a character that is not a hex digit";
  in.start_record();
  uint8_t count, address_high, address_low, type;
  if (!in.colon()) return fail(HexError::malformed, "no ':' where a record begins");
  if (!in.byte(count) || !in.byte(address_high) || !in.byte(address_low)) return fail(HexError::malformed, NOT_A_RECORD);
  size_t address = size_t(address_high) << 8 | address_low;
  // Address 0xFFF0 with 16 bytes just fits; 17 bytes fail. The test uses the record's own 16-bit
  // address, without base, and applies to every record type.
  if (address + count > IMAGE_BYTES) return fail(HexError::too_long, "the record's address and length pass 0x10000");
  if (!in.byte(type)) return fail(HexError::malformed, NOT_A_RECORD);
  kind = type == END_OF_FILE ? Record::end_of_file : Record::other;
  // Nothing after the type of an end-of-file record is read, so the text may stop there without a
  // line end.
  if (kind == Record::end_of_file) return HexError::none;
  if (type > LAST_TYPE) return fail(HexError::malformed, "unknown record type");

  uint8_t data = 0;
  if (type == EXTENDED_SEGMENT_ADDRESS || type == EXTENDED_LINEAR_ADDRESS) {
    // The value is the first two bytes; any further ones are read and ignored.
    uint8_t value_high, value_low;
    if (count < 2) return fail(HexError::malformed, "an address record with fewer than two bytes");
    if (!in.byte(value_high) || !in.byte(value_low)) return fail(HexError::malformed, CUT_SHORT);
    for (int i = 2; i < count; ++i)
      if (!in.byte(data)) return fail(HexError::malformed, CUT_SHORT);
    uint32_t value = uint32_t(value_high) << 8 | value_low;
    // A linear value of 0x0001 gives base 0x00010000; a segment value of 0x1000 gives the same
    // base.
    base = type == EXTENDED_LINEAR_ADDRESS ? value << 16 : value << 4;
  } else if (type == DATA) {
    bool outside = false;
    for (size_t i = 0; i < count; ++i) {
      if (!in.byte(data)) return fail(HexError::malformed, CUT_SHORT);
      // At most 0xFFFF0000 + 0xFFFF: no overflow.
      uint32_t at = base + uint32_t(address + i);
      if (at < IMAGE_BYTES) {
        // The byte is stored before the record's checksum is read, so a record listed in
        // bad_checksum_lines has still changed the image.
        image.bytes[at] = data;
        // An address below CONFIG_BYTE wraps to a huge unsigned number, so one comparison tests
        // both ends of the range. Bit n stands for configuration byte n.
        if (at - CONFIG_BYTE < CONFIG_BYTES) result.config_bytes_written |= uint8_t(1u << (at - CONFIG_BYTE));
        if (at - WORD_2007_BYTE < 2) result.word_2007_written = true;
      } else if (!dropped_area(at)) {
        outside = true;
      }
    }
    // The flag lists a record once, however many of its bytes fall outside.
    if (outside) result.outside_lines.push_back(in.line());
  } else {
    for (size_t i = 0; i < count; ++i)
      if (!in.byte(data)) return fail(HexError::malformed, CUT_SHORT);
  }
  uint8_t checksum;
  if (!in.byte(checksum)) return fail(HexError::malformed, CUT_SHORT);
  // This has to come before line_end, which moves the line number on.
  if (!in.sum_ok()) result.bad_checksum_lines.push_back(in.line());
  return in.line_end() ? HexError::none : fail(HexError::malformed, "no line end after the record");
}

}  // namespace

HexResult parse_hex(std::span<const uint8_t> text, ImageBuffer& image) {
  HexResult result;
  Reader in(text);
  uint32_t base = 0;
  Record kind = Record::other;
  while (result.error == HexError::none && kind != Record::end_of_file)
    result.error = read_record(in, image, base, kind, result);
  return result;
}

}  // namespace image
