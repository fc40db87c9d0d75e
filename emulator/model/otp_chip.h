#pragma once
// The target chip's one-time-programmable memory: 8,192 program words, an information row per
// burn position and the three configuration words. Programming can only clear bits (1 -> 0);
// a blank word reads 0x3FFF. The chip is burned in one mode (8K, 4K, 2K or 1K: one, two, four
// or eight positions over the same 8,192 words) and remembers which positions are used.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "image/otp_modes.h"

namespace emu {

// A mode of the chip: an index into image::OTP_MODES, where every mode is described. The names
// are those of its rows, for scenarios and tests; a row added there needs none here.
enum class OtpMode : uint8_t { K8, K4, K2, K1, W512 };

const image::OtpMode& mode_info(OtpMode mode);
// The mode of a row's name ("8K", "4K", "2K", "1K", "512"); nullopt for any other.
std::optional<OtpMode> mode_by_name(std::string_view name);

struct BurnPlace {
  OtpMode mode;
  int position;
  friend bool operator==(const BurnPlace&, const BurnPlace&) = default;
};

using ConfigWords = image::ConfigWords;

// Where a program with these configuration words goes; nullopt for a position code that the
// mode does not define.
std::optional<BurnPlace> decode_place(const ConfigWords& config);
// base with OTP_MODE and OTP_KMOD set for this place (the other bits kept).
ConfigWords encode_place(const ConfigWords& base, BurnPlace place);

// The part's nominal watchdog period without a prescaler, and the clock a FINTOSC value that
// names none (the page's "FINTOSC: NULL") is taken as: the blank chip's 20 MHz.
inline constexpr uint32_t WATCHDOG_PERIOD_US = 18'000;
inline constexpr uint32_t DEFAULT_CLOCK_HZ = 20'000'000;
// The target's instruction clock: FINTOSC's frequency over four, in Hz.
uint32_t instruction_hz(const ConfigWords& config);
// The watchdog's time-out in instruction cycles before OPTION_REG's prescaler: 18 ms times
// WDTPS's postscaler at the FINTOSC clock; 0 when WDTEN is clear. Decoded through the same
// fields as the configuration page.
uint64_t watchdog_period_cycles(const ConfigWords& config);
// The data EEPROM's write time, 4 ms (the part's typical), in instruction cycles at the FINTOSC clock.
inline constexpr uint32_t EEPROM_WRITE_US = 4'000;
uint64_t eeprom_write_cycles(const ConfigWords& config);
// A conversion on the ADC's RC clock, 12 TAD of its typical 4 us, in instruction cycles at the FINTOSC clock.
inline constexpr uint32_t ADC_RC_CONVERSION_US = 48;
uint64_t adc_rc_cycles(const ConfigWords& config);

struct OtpChip {
  static constexpr int WORDS = 8192;
  static constexpr int INFO_WORDS = 32;
  static constexpr int SLOTS = 8;
  static constexpr uint16_t BLANK = 0x3FFF;
  static constexpr int EEPROM_BYTES = 256;
  static constexpr uint8_t ERASED_BYTE = 0xFF;

  bool present = true;
  OtpMode mode = OtpMode::K8;  // meaningful once a position is used
  uint8_t used = 0;            // bit n: position n of `mode` burned
  ConfigWords config{BLANK, BLANK, BLANK};
  std::array<uint16_t, WORDS> main;
  std::array<std::array<uint16_t, INFO_WORDS>, SLOTS> info;
  // The data EEPROM the target's program writes; a burn leaves it as it is.
  std::array<uint8_t, EEPROM_BYTES> eeprom;
  // A program word whose cell does not program (a defect a scenario gives the chip): it keeps
  // what it holds, so a burn that writes another value there fails verification at this word.
  // -1: every cell programs.
  int stuck_word = -1;

  OtpChip();
  bool blank() const { return used == 0; }
  bool full() const;
  bool position_used(int position) const { return position >= 0 && position < 8 && (used >> position) & 1; }
  // What a blank check answers for the place [first, first + words): every word erased and no
  // used position of the chip's mode on any of them. The caller checks that a chip is present.
  bool blank_at(int first, int words) const;
  // What a cell holds after programming `value` over `old`: bits only clear.
  static uint16_t programmed(uint16_t old, uint16_t value) { return uint16_t(old & value & BLANK); }
  // A position burned by another programmer: its words all programmed (0x0000), its row and
  // the configuration words set for the place.
  void mark_burned(BurnPlace place);

  friend bool operator==(const OtpChip&, const OtpChip&) = default;
};

}  // namespace emu
