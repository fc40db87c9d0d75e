#include "image/hex_parser.h"

#include <algorithm>
#include <array>

namespace image {
namespace {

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

constexpr uint8_t END_OF_FILE = 0x01;
constexpr uint8_t EXTENDED_LINEAR_ADDRESS = 0x04;

// Upper addresses whose data belong to memories this system does not keep.
constexpr std::array<uint16_t, 3> DROPPED_UPPER = {0x0020, 0x0030, 0x00F0};

class Reader {
public:
  Reader(std::span<const uint8_t> text, std::vector<int>& bad_lines) : text_(text), bad_lines_(bad_lines) {}

  bool colon() {
    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  // Two hex digits; the record checksum accumulates every byte read.
  bool byte(uint8_t& out) {
    if (text_.size() - pos_ < 2) return false;
    uint8_t high = DIGITS[text_[pos_]], low = DIGITS[text_[pos_ + 1]];
    if (high == NOT_HEX || low == NOT_HEX) return false;
    pos_ += 2;
    out = uint8_t(high << 4 | low);
    sum_ = uint8_t(sum_ + out);
    return true;
  }

  // One or more CR and LF characters; CR LF counts as one line break.
  bool line_end() {
    size_t start = pos_;
    while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) {
      if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
      ++pos_;
      ++line_;
    }
    return pos_ > start;
  }

  void start_record() { sum_ = 0; }
  bool sum_ok() const { return sum_ == 0; }
  void note_bad_checksum() { bad_lines_.push_back(line_); }

private:
  std::span<const uint8_t> text_;
  std::vector<int>& bad_lines_;
  size_t pos_ = 0;
  uint8_t sum_ = 0;
  int line_ = 1;
};

enum class Record { data, end_of_file };

// Reads one record with its line end. keep_data carries the choice of the last type-04 record.
HexError read_record(Reader& in, ImageBuffer& image, bool& keep_data, Record& kind) {
  in.start_record();
  uint8_t count, address_high, address_low, type;
  if (!in.colon() || !in.byte(count) || !in.byte(address_high) || !in.byte(address_low)) return HexError::malformed;
  size_t address = size_t(address_high) << 8 | address_low;
  if (address + count > IMAGE_BYTES) return HexError::too_long;
  if (!in.byte(type)) return HexError::malformed;
  kind = type == END_OF_FILE ? Record::end_of_file : Record::data;
  if (kind == Record::end_of_file) return HexError::none;

  uint8_t data = 0;
  if (type == EXTENDED_LINEAR_ADDRESS) {
    // The upper address is the first two bytes; any further ones are read and ignored.
    uint8_t upper_high, upper_low;
    if (count < 2 || !in.byte(upper_high) || !in.byte(upper_low)) return HexError::malformed;
    for (int i = 2; i < count; ++i)
      if (!in.byte(data)) return HexError::malformed;
    uint16_t upper = uint16_t(upper_high << 8 | upper_low);
    keep_data = std::find(DROPPED_UPPER.begin(), DROPPED_UPPER.end(), upper) == DROPPED_UPPER.end();
  } else {
    for (size_t i = 0; i < count; ++i) {
      if (!in.byte(data)) return HexError::malformed;
      if (keep_data) image.bytes[address + i] = data;
    }
  }
  uint8_t checksum;
  if (!in.byte(checksum)) return HexError::malformed;
  if (!in.sum_ok()) in.note_bad_checksum();
  return in.line_end() ? HexError::none : HexError::malformed;
}

}  // namespace

HexResult parse_hex(std::span<const uint8_t> text, ImageBuffer& image) {
  HexResult result;
  Reader in(text, result.bad_checksum_lines);
  bool keep_data = true;
  Record kind = Record::data;
  while (result.error == HexError::none && kind != Record::end_of_file)
    result.error = read_record(in, image, keep_data, kind);
  return result;
}

}  // namespace image
