#pragma once
// Serial numbers: which number the chip of a burn gets and the program words that carry it. A
// number comes from a counter or a list file and is written into words the job names, either as
// raw 14-bit words or as RETLW k words that the program reads through a computed call. Checked
// whole when the job loads, so a burn meets only one error: the numbers ran out. Plain data;
// any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/download_buffer.h"
#include "image/image_buffer.h"

namespace production {

enum class SerialSource { none, counter, list };
// How a number is shown and read from a list: decimal or hexadecimal digits, stored in binary;
// bcd: decimal digits, stored one digit a nibble.
enum class SerialFormat { decimal, hexadecimal, bcd };
// How a word carries its part: raw (14 bits of the number, 3 BCD digits) or RETLW k (0x34kk,
// 8 bits, 2 BCD digits).
enum class SerialEncoding { raw, retlw };
// big: the first word named holds the most significant part.
enum class ByteOrder { big, little };

inline constexpr uint16_t RETLW = 0x3400;
inline constexpr uint16_t RETLW_MASK = 0x3C00;  // RETLW is 11 01xx kkkk kkkk

struct Serialization {
  SerialSource source = SerialSource::none;
  uint64_t start = 1, step = 1;  // counter
  std::string list_path;         // list: as the job writes it (relative to the job file, or absolute)
  std::string list_sha256;       // list: the file's SHA-256 as the job was made
  SerialFormat format = SerialFormat::decimal;
  unsigned width = 0;  // digits of the number: its largest is 10^width - 1 (16^width - 1 in hexadecimal)
  ByteOrder order = ByteOrder::big;
  SerialEncoding encoding = SerialEncoding::retlw;
  std::vector<uint16_t> words;  // program word addresses, in the order `order` reads

  // The list's numbers, read when the job loads (not part of the job file).
  std::vector<uint64_t> list;
};

// The largest number of width digits in format; 0 for a width of 0 or one no 64-bit number holds.
uint64_t largest_of_width(SerialFormat format, unsigned width);
// How many words of serialization.encoding the largest number of serialization.width takes.
size_t words_needed(const Serialization& serialization);

// Why the serialization cannot be burned from this file, one plain line in the language chosen
// now; empty when it can. otp_size: the job's program area (words 0 to otp_size - 1); image: the
// file's words as loaded (a RETLW word must hold a RETLW there, or the program would not read it).
std::string check_serial(const Serialization& serialization, uint16_t otp_size, const image::ImageBuffer& image);

// Reads a list file's text (one number a line in serialization.format; blank lines are skipped) into
// *numbers. On a fault, false with "FILE:LINE: reason" in *error (name: how FILE is written).
bool parse_serial_list(const std::string& text, const std::string& name, const Serialization& serialization,
                       std::vector<uint64_t>* numbers, std::string* error);

struct SerialWord {
  uint16_t address;
  uint16_t value;  // 14 bits

  bool operator==(const SerialWord&) const = default;
};

struct SerialNumber {
  std::string text;  // as the operator reads it: zero-padded to the width ("000042", "00FF")
  std::vector<SerialWord> words;
  std::string error;  // not empty: no number for this index ("serial numbers exhausted")

  bool ok() const { return error.empty(); }
};

// The number of the index-th chip that passes (0 for the first) and the words that carry it.
SerialNumber serial_for(const Serialization& serialization, uint64_t index);

struct SerializedImage {
  std::unique_ptr<image::ImageBuffer> image;        // the file's image with the number's words
  std::unique_ptr<image::DownloadBuffer> download;  // what the burn sends, no breakpoints
  uint16_t cksum = 0;                               // the download's checksum, as the burn shows it
};

// A copy of image with number's words written in, and what a download of it sends; image is
// left as it was.
SerializedImage apply_serial(const image::ImageBuffer& image, const SerialNumber& number);

}  // namespace production
