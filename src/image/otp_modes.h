#pragma once
// The chip's OTP modes: how its 8,192 program words are shared by programs burned one at a time
// (one 8K program, or two, four or eight side by side), which OTP_MODE value selects each, how
// OTP_KMOD names a position, how the emulator refuses a position already used and how VUV
// writes that refusal. The configuration decoding, the burn job and rule, the report receiver,
// the window's record of the chip and the virtual emulator's chip all read this one table and
// know no mode of their own: a new mode is a new row. Plain constant data; any thread.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace image {

// The three configuration words, 16 bits each as the file wrote them.
using ConfigWords = std::array<uint16_t, 3>;

// OTP_MODE: word 1 bits 10-8.
constexpr unsigned mode_field(const ConfigWords& words) { return unsigned(words[1] >> 8) & 7u; }
// OTP_KMOD: bit 13 of word 1 above bits 13-8 of word 2, before a mode's mask. Read from the
// words as loaded: a bit above 13 (the burn rule refuses such a file) is not cut here.
constexpr unsigned position_code(const ConfigWords& words) { return unsigned(words[1] >> 13) << 6 | unsigned(words[2] >> 8); }

// A burn command writes at most this many words: a larger position goes in several blocks.
inline constexpr uint16_t OTP_BLOCK_WORDS = 4096;

// How VUV writes the emulator's refusal of a used position. The chip's position field (the
// high byte of its configuration word 2) and the file's (the same byte of the file's) are
// compared under field_mask: equal fields get `same`; else the first hint for the chip's field
// gets its line, or no line when the file's field is the one position the chip still takes;
// else `other`. Lines are the catalogue's Chinese texts with one %d (the time it took).
struct PositionHint {
  static constexpr uint8_t NO_FIELD = 0xFF;  // no file field is taken

  uint8_t chip_field = 0;
  uint8_t free_field = NO_FIELD;
  const char* line = nullptr;  // nullptr: no hint
};
struct PositionRefusal {
  uint8_t status = 0;  // the emulator's status code; 0: nothing refuses a used position
  uint8_t field_mask = 0;
  const char* same = nullptr;
  std::array<PositionHint, 3> hints{};
  const char* other = nullptr;

  constexpr const char* line(uint8_t chip_field, uint8_t file_field) const {
    const unsigned chip = chip_field & field_mask, file = file_field & field_mask;
    if (chip == file) return same;
    for (const PositionHint& hint : hints)
      if (hint.line && chip == hint.chip_field) return file == hint.free_field ? nullptr : hint.line;
    return other;
  }
};

struct OtpMode {
  const char* name;   // "8K": how every text, in either language, names the mode ("8K模式", "8K mode")
  uint8_t fields;     // bit v set: OTP_MODE value v selects the mode
  bool burns;         // false: the chip refuses the information block of a burn in this mode
  const char* read_as;  // a mode that does not burn: the mode its files are decoded as, else nullptr
  uint16_t words;     // the words of one position: a burn sends this many, from word 0 (otp_size)
  uint8_t positions;  // positions side by side in the chip's 8,192 words
  uint8_t code_mask;  // the OTP_KMOD bits that select the position
  std::array<uint8_t, 8> codes;  // OTP_KMOD (masked) of position 0, 1, ...
  const char* code_error;        // logged when OTP_KMOD selects no position ("" where every code selects one)
  PositionRefusal used;

  // The position OTP_KMOD selects; -1 for none.
  constexpr int position(unsigned kmod) const {
    const int coded = std::min<int>(positions, int(codes.size()));
    for (int p = 0; p < coded; ++p)
      if (codes[size_t(p)] == (kmod & code_mask)) return p;
    return -1;
  }
  // The OTP_MODE value a chip burned in this mode holds (the lowest that selects it).
  constexpr unsigned field() const {
    unsigned v = 0;
    while (!(fields >> v & 1)) ++v;
    return v;
  }
  constexpr int blocks() const { return (words + OTP_BLOCK_WORDS - 1) / OTP_BLOCK_WORDS; }
};

// A 2K chip field that is neither 0 nor the file's gets the general line: the hint for those
// cases is unknown, and a general line after a specific one would only repeat it.
//
// OTP_MODE 2, 4, 5 and 6 select a mode of 512-word positions that this programmer does not
// burn; their files have always been decoded, sized and placed as 1K,
// and the burn rule refuses them before anything is sent.
inline constexpr OtpMode OTP_MODES[] = {
    {"8K", 1u << 7, true, nullptr, 8192, 1, 0x00, {0x00}, "", {}},
    {"4K", 1u << 3, true, nullptr, 4096, 2, 0x01, {0x01, 0x00}, "",
     {30, 0x00, "芯片4K模式位置已经烧录过一次，不能再次烧录！%dms\n", {}, nullptr}},
    {"2K", 1u << 1, true, nullptr, 2048, 4, 0x07, {0x07, 0x03, 0x01, 0x00}, "OTP KMODE Error!",
     {31, 0x03, "芯片2K模式该位置已经烧录过一次，不能再次烧录！%dms\n",
      {{{0x00, PositionHint::NO_FIELD, "芯片2K模式0位置已经烧录过一次，只能在1位置烧录！%dms\n"}}},
      "芯片2K模式位置已经烧录过一次，不能再次烧录！%dms\n"}},
    {"1K", 1u << 0, true, nullptr, 1024, 8, 0x7F, {0x7F, 0x5F, 0x4F, 0x47, 0x07, 0x03, 0x01, 0x00}, "OTP KMODE Error",
     {32, 0x07, "芯片1K模式该位置已经烧录过一次，不能再次烧录！%dms\n",
      {{{0x07, 0x03, "芯片1K模式0位置已经烧录过一次，只能在1位置烧录！%dms\n"},
        {0x03, 0x01, "芯片1K模式0、1位置已经烧录过一次，只能在2位置烧录！%dms\n"},
        {0x01, 0x00, "芯片1K模式0、1、2位置已经烧录过一次，只能在3位置烧录！%dms\n"}}},
      "芯片1K模式位置已经烧录过一次，不能再次烧录！%dms\n"}},
    {"512", 1u << 2 | 1u << 4 | 1u << 5 | 1u << 6, false, "1K", 512, 16, 0x00, {0x00}, "", {}},
};

// The mode an OTP_MODE value selects in the chip (every value selects one).
constexpr const OtpMode& otp_mode_of_field(unsigned field) {
  for (const OtpMode& mode : OTP_MODES)
    if (mode.fields >> (field & 7u) & 1) return mode;
  return OTP_MODES[0];  // not reached: the table covers every value
}

constexpr const OtpMode* otp_mode_named(std::string_view name) {
  for (const OtpMode& mode : OTP_MODES)
    if (name == mode.name) return &mode;
  return nullptr;
}

// The mode a file with this OTP_MODE value is decoded as: the decoded words' text, the
// words to burn and the positions.
constexpr const OtpMode& file_mode_of_field(unsigned field) {
  const OtpMode& mode = otp_mode_of_field(field);
  return mode.read_as ? *otp_mode_named(mode.read_as) : mode;
}

// The mode a burn of this many words is in; nullptr for a size no burn has.
constexpr const OtpMode* otp_mode_of_size(uint16_t words) {
  for (const OtpMode& mode : OTP_MODES)
    if (mode.burns && mode.words == words) return &mode;
  return nullptr;
}

// The mode whose used position the emulator refuses with this status code; nullptr for any
// other code.
constexpr const OtpMode* otp_mode_refused_by(uint8_t status) {
  for (const OtpMode& mode : OTP_MODES)
    if (mode.used.status != 0 && mode.used.status == status) return &mode;
  return nullptr;
}

// What the lookups above rely on: every OTP_MODE value selects one mode, a status code refuses
// for one mode, a mode that does not burn is read as one that does, and the positions of a mode
// that burns fill the chip, each with a code of its own. Written with indices, not the lookups'
// pointers: a build with the undefined-behaviour checks cannot evaluate those at compile time.
constexpr bool otp_modes_are_whole() {
  for (unsigned v = 0; v < 8; ++v) {
    int selecting = 0;
    for (const OtpMode& mode : OTP_MODES) selecting += mode.fields >> v & 1;
    if (selecting != 1) return false;
  }
  for (const OtpMode& mode : OTP_MODES) {
    int refusing = 0, read_as_burning = 0;
    for (const OtpMode& other : OTP_MODES) {
      refusing += mode.used.status != 0 && other.used.status == mode.used.status;
      read_as_burning += mode.read_as && other.burns && std::string_view(mode.read_as) == other.name;
    }
    if (mode.used.status && refusing != 1) return false;
    if (mode.burns == (mode.read_as != nullptr)) return false;
    if (mode.read_as && read_as_burning != 1) return false;
    if (!mode.burns) continue;
    if (mode.positions > mode.codes.size() || mode.positions * mode.words != 8192) return false;
    for (int p = 0; p < mode.positions; ++p)
      if (mode.position(mode.codes[size_t(p)]) != p) return false;
  }
  return true;
}
static_assert(otp_modes_are_whole());

}  // namespace image
