#pragma once
// Intel HEX records into the program image. One parser over bytes in memory serves the file
// load, the fuzzer and the tools.
//
// Each record is ":", byte count, 16-bit address, type, data and checksum in hex digits
// (either case), followed by a line end: CR LF, LF or a lone CR (blank lines between records
// are passed over). Reading stops at the first end-of-file record (type 01); nothing after its
// type is read. Type 04 selects where later data go: upper addresses 0x0020, 0x0030 and 0x00F0
// are dropped, any other value leaves the data at their 16-bit address. Every other type is
// data at the record's own 16-bit address. A record whose address plus count passes 0x10000
// does not fit; a wrong record checksum is reported and the record is used all the same.

#include <cstdint>
#include <span>
#include <vector>

#include "image/image_buffer.h"

namespace image {

enum class HexError {
  none,
  malformed,  // no ":" where a record begins (also the end of the text), a non-hex digit, no line end
  too_long,   // address plus byte count beyond 0x10000
};

struct HexResult {
  HexError error = HexError::none;
  std::vector<int> bad_checksum_lines;  // line numbers (from 1) of records whose checksum is wrong
};

// Writes the data of every record read into image (which the caller has prepared); on an
// error, what was written before it stays.
HexResult parse_hex(std::span<const uint8_t> text, ImageBuffer& image);

}  // namespace image
