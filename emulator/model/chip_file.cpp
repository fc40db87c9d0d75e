/*
 * Keeps an OTP chip as a text file of keyword lines, with numbers mostly in hex. Saving turns the
 * chip into text, writes that to a temporary file and then puts it in place of the old one;
 * loading reads the whole file and parses it line by line into a new chip. Blank rows are not
 * written, so a round trip depends on a new OtpChip starting out blank. Errors go to an optional
 * string, with the line number where a line is at fault.
 */
#include "model/chip_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/regular_file.h"
#include "platform/system_error.h"

namespace emu {
namespace {

constexpr const char* MAGIC = "vuv-emu chip 1";
constexpr int ROW = 16;

std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

bool hex_word(const std::string& s, uint16_t max, uint16_t& out) {
  // Four digits at most, so the value cannot overflow. strtoul stops at the first character it
  // cannot use, which leaves *end nonzero for "12G4"; "-1" wraps to a huge value and fails the max
  // test.
  if (s.empty() || s.size() > 4) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (*end != 0 || v > max) return false;
  out = uint16_t(v);
  return true;
}

// Reads exactly n hex words (at most max each) from the rest of the line.
bool read_words(std::istringstream& in, int n, uint16_t max, uint16_t* out) {
  std::string item;
  for (int i = 0; i < n; ++i)
    if (!(in >> item) || !hex_word(item, max, out[i])) return false;
  // A further item on the line is an error too. On failure, out may already hold the words read
  // before it.
  return !(in >> item);
}

}  // namespace

std::string chip_to_text(const OtpChip& chip) {
  std::string t = std::string(MAGIC) + "\n";
  t += std::string("present ") + (chip.present ? "yes" : "no") + "\n";
  t += "mode " + std::string(mode_info(chip.mode).name) + "\n";
  // Written even when no position is used; the line break comes with the config line below.
  t += "used";
  for (int p = 0; p < OtpChip::SLOTS; ++p)
    if (chip.position_used(p)) t += " " + std::to_string(p);
  t += "\nconfig " + hex4(chip.config[0]) + " " + hex4(chip.config[1]) + " " + hex4(chip.config[2]) + "\n";
  // A negative stuck_word means there is none, and the line is left out.
  if (chip.stuck_word >= 0) t += "stuck " + hex4(unsigned(chip.stuck_word)) + "\n";
  for (int p = 0; p < OtpChip::SLOTS; ++p) {
    const auto& row = chip.info[size_t(p)];
    if (std::all_of(row.begin(), row.end(), [](uint16_t w) { return w == OtpChip::BLANK; })) continue;
    t += "info " + std::to_string(p);
    for (uint16_t w : row) t += " " + hex4(w);
    t += "\n";
  }
  for (int a = 0; a < OtpChip::WORDS; a += ROW) {
    const auto first = chip.main.begin() + a;
    if (std::all_of(first, first + ROW, [](uint16_t w) { return w == OtpChip::BLANK; })) continue;
    t += "main " + hex4(unsigned(a));
    for (int i = 0; i < ROW; ++i) t += " " + hex4(first[i]);
    t += "\n";
  }
  for (int a = 0; a < OtpChip::EEPROM_BYTES; a += ROW) {
    const auto first = chip.eeprom.begin() + a;
    if (std::all_of(first, first + ROW, [](uint8_t b) { return b == OtpChip::ERASED_BYTE; })) continue;
    // hex4 gives four digits and substr(2) keeps the low two: 0x40 becomes "0040", then "40".
    t += "eeprom " + hex4(unsigned(a)).substr(2);
    for (int i = 0; i < ROW; ++i) t += " " + hex4(first[i]).substr(2);
    t += "\n";
  }
  return t;
}

bool chip_from_text(const std::string& text, const std::string& origin, OtpChip& out, std::string* error) {
  // Parsing fills this local chip, and out is assigned only at the end, so a bad file leaves the
  // caller's chip unchanged.
  OtpChip chip;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Returns false so that a caller can report and fail in one statement; number is captured by
  // reference and gives the current line.
  auto bad = [&](const std::string& why) {
    if (error) *error = origin + ":" + std::to_string(number) + ": " + why;
    return false;
  };
  bool seen_magic = false;
  while (std::getline(lines, line)) {
    ++number;
    // getline splits at \n only, so a file with Windows line ends still has a \r here, which would
    // make the first line differ from MAGIC.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!seen_magic) {
      if (line != MAGIC) return bad(std::string("not a chip file (its first line must be \"") + MAGIC + "\")");
      seen_magic = true;
      continue;
    }
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "present") {
      std::string v, extra;
      in >> v;
      // Reading extra must fail: a second word after the value makes the line bad.
      if ((v != "yes" && v != "no") || (in >> extra)) return bad("present is yes or no");
      chip.present = v == "yes";
    } else if (key == "mode") {
      std::string v, extra;
      in >> v;
      const std::optional<OtpMode> m = mode_by_name(v);
      if (!m || (in >> extra)) return bad("unknown mode '" + v + "'");
      chip.mode = *m;
    } else if (key == "used") {
      std::string v;
      // Cleared first, so a repeated line replaces the earlier one instead of adding to it. "used
      // 0 3" gives bits 0 and 3, the value 9.
      chip.used = 0;
      while (in >> v) {
        if (v.size() != 1 || v[0] < '0' || v[0] > '7') return bad("a used position is 0-7, not '" + v + "'");
        chip.used = uint8_t(chip.used | 1u << (v[0] - '0'));
      }
    } else if (key == "config") {
      if (!read_words(in, 3, OtpChip::BLANK, chip.config.data())) return bad("config takes 3 hex words up to 3FFF");
    } else if (key == "stuck") {
      uint16_t address = 0;
      std::string a, extra;
      if (!(in >> a) || !hex_word(a, OtpChip::WORDS - 1, address) || (in >> extra))
        return bad("stuck takes a word address below 2000");
      chip.stuck_word = address;
    } else if (key == "info") {
      int slot = -1;
      if (!(in >> slot) || slot < 0 || slot >= OtpChip::SLOTS) return bad("info takes a position 0-7");
      if (!read_words(in, OtpChip::INFO_WORDS, OtpChip::BLANK, chip.info[size_t(slot)].data()))
        return bad("info takes 32 hex words up to 3FFF");
    } else if (key == "main") {
      uint16_t address = 0;
      std::string a;
      // The limit is the start of the last full row, so the 16 words read next stay inside the
      // array.
      if (!(in >> a) || !hex_word(a, OtpChip::WORDS - ROW, address) || address % ROW != 0)
        return bad("main takes a word address, a multiple of 16 below 2000");
      if (!read_words(in, ROW, OtpChip::BLANK, chip.main.data() + address)) return bad("main takes 16 hex words up to 3FFF");
    } else if (key == "eeprom") {
      uint16_t address = 0;
      std::string a;
      // read_words fills 16-bit items, so the bytes pass through this array; the 0xFF limit means
      // narrowing them loses nothing.
      std::array<uint16_t, ROW> bytes{};
      if (!(in >> a) || !hex_word(a, OtpChip::EEPROM_BYTES - ROW, address) || address % ROW != 0)
        return bad("eeprom takes a byte address, a multiple of 16 below 100");
      if (!read_words(in, ROW, 0xFF, bytes.data())) return bad("eeprom takes 16 hex bytes");
      std::copy(bytes.begin(), bytes.end(), chip.eeprom.begin() + address);
    } else {
      return bad("unknown line '" + key + "'");
    }
  }
  // Reached without the first line when the text is empty or holds only blank lines and comments.
  if (!seen_magic) {
    if (error) *error = origin + ": empty chip file";
    return false;
  }
  out = chip;
  return true;
}

bool exists_but_not_regular(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::file_type type = std::filesystem::status(platform::native_path(path), ignored).type();
  // A missing file or an unknown type is let through, so that opening it yields the result or the
  // reason. Others, such as a directory or a pipe, are stopped before the open, which could block
  // on a pipe.
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular &&
         type != std::filesystem::file_type::none;
}

ChipFileResult load_chip_file(const std::string& path, OtpChip& chip, std::string* error) {
  if (exists_but_not_regular(path)) {
    if (error) *error = path + ": not a regular file";
    return ChipFileResult::Bad;
  }
  std::ifstream in(platform::native_path(path), std::ios::binary);
  if (!in) {
    // Missing is a result of its own and leaves error untouched, so the caller can tell it from a
    // file that is there but bad.
    if (errno == ENOENT) return ChipFileResult::Missing;
    if (error) *error = path + ": cannot be read: " + platform::errno_text(errno);
    return ChipFileResult::Bad;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return chip_from_text(text.str(), path, chip, error) ? ChipFileResult::Loaded : ChipFileResult::Bad;
}

bool save_chip_file(const std::string& path, const OtpChip& chip, std::string* error) {
  // path is not touched until the new text is written and closed, so a failed write leaves the old
  // file as it was.
  const std::string temp = path + ".new";
  std::string reason;
  std::FILE* out = platform::open_regular_file(temp, platform::OutputFile::Replace, &reason);
  if (!out) {
    if (error) *error = temp + ": cannot be written: " + reason;
    return false;
  }
  const std::string text = chip_to_text(chip);
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Saved at once because fclose may change errno.
  const int write_error = errno;
  // fclose comes first in the test so that it runs even after a short write. It also flushes
  // buffered data, so a full disk may show only here; the message then takes the errno of
  // whichever call failed first.
  if (std::fclose(out) != 0 || !written) {
    if (error) *error = temp + ": cannot be written: " + platform::errno_text(written ? errno : write_error);
    return false;
  }
  if (std::string reason; !platform::replace_file(temp, path, &reason)) {
    if (error) *error = path + ": cannot be replaced: " + reason;
    return false;
  }
  return true;
}

}  // namespace emu
