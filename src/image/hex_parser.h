#pragma once
// Intel HEX records into the program image. One parser over bytes in memory serves the file
// load, the fuzzer and the tools.
//
// Each record is ":", byte count, 16-bit address, type, data and checksum in hex digits
// (either case), followed by a line end: CR LF, LF or a lone CR (blank lines between records
// are passed over). Reading stops at the first end-of-file record (type 01); nothing after its
// type is read. Type 00 is data at base + address, where base is set by the last type-02
// (extended segment address: value * 16) or type-04 (extended linear address: value * 65,536)
// record, 0 before either. Data below 0x10000 go into the image; data in the upper areas
// 0x0020, 0x0030 and 0x00F0 (memories this system does not keep) are dropped; data anywhere
// else are skipped and their line reported, never folded into the image. Types 03 and 05
// (start addresses) carry no program and are skipped; any other type is malformed. A record
// whose address plus count passes 0x10000 does not fit; a wrong record checksum is reported and
// the record is used all the same.

#include <cstdint>
#include <span>
#include <vector>

#include "image/image_buffer.h"

namespace image {

enum class HexError {
  none,
  malformed,  // no ":" where a record begins (also the end of the text), a non-hex digit, no line
              // end, an unknown record type, an address record with fewer than two bytes
  too_long,   // address plus byte count beyond 0x10000
};

struct HexResult {
  HexError error = HexError::none;
  int error_line = 0;                   // the line (from 1) of the record that stopped reading
  const char* error_reason = "";        // what was wrong there, in a few English words
  std::vector<int> bad_checksum_lines;  // line numbers (from 1) of records whose checksum is wrong
  std::vector<int> outside_lines;       // line numbers of data records with bytes outside the image, skipped
  uint8_t config_bytes_written = 0;     // bit i: a data record wrote byte CONFIG_BYTE + i
  bool word_2007_written = false;       // a data record wrote program word 0x2007 (where other
                                        // chips of the family keep their configuration word)
};

// The image bytes of the three configuration words (program words 0x2000-0x2002).
inline constexpr size_t CONFIG_BYTE = 2 * INFO_BLOCK_WORD;
inline constexpr size_t CONFIG_BYTES = 6;
inline constexpr uint8_t ALL_CONFIG_BYTES = (1u << CONFIG_BYTES) - 1;
inline constexpr size_t WORD_2007_BYTE = 2 * 0x2007;

// Writes the data of every record read into image (which the caller has prepared); on an
// error, what was written before it stays.
HexResult parse_hex(std::span<const uint8_t> text, ImageBuffer& image);

}  // namespace image
