#pragma once
// The three configuration words decoded into the texts of their fields, the number
// of program words to burn (otp_size) and the burn position (burn_offset). Called by the load on
// the user-interface thread; plain data in, plain data out.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/otp_modes.h"

namespace image {

// The fields a decoding names, each shown as one label text.
enum class ConfigItem {
  io_mode, pwrt, smten, rdpin, lvten, wdten, crystalen, otp_mode,
  lvt, fintosc, resete, otp_kmod, wdtps, crypten, suten, sut,
};

struct ConfigLabel {
  ConfigItem item;
  std::string text;  // UTF-8

  bool operator==(const ConfigLabel&) const = default;
};

// What a decoding leaves on the page and for the download.
struct ConfigView {
  std::vector<ConfigLabel> labels;  // every item in decoding order; empty before the first
  uint16_t otp_size = 0;            // words to burn: 1,024, 2,048, 4,096 or 8,192
  uint16_t burn_offset = 0;         // word position of the program in the OTP memory
  // Whether burn_offset was decoded from these words. When not, burn_offset is what an earlier
  // decoding left (shown as before) and names no position of this program: nothing may burn there.
  bool burn_position_known = false;

  // The text of item, or nullptr when this view has none.
  const std::string* label(ConfigItem item) const;
};

struct ConfigDecoding {
  ConfigView view;
  std::string log_line;  // empty, or the position error to log
};

// Where a field sits in the three words. The page's labels and the virtual target (its watchdog
// and clock) read the fields through these, so the two cannot disagree on a bit.
struct ConfigField {
  int word;
  int shift;
  uint16_t mask;

  constexpr unsigned of(const ConfigWords& words) const { return unsigned(words[size_t(word)] >> shift) & mask; }
};
inline constexpr ConfigField WDTEN_FIELD{0, 2, 0x1};
inline constexpr ConfigField FINTOSC_FIELD{1, 1, 0x7};
inline constexpr ConfigField WDTPS_FIELD{2, 5, 0x7};  // the watchdog's postscaler, 1:2^value

// The internal oscillator's frequency each FINTOSC value selects (as its label names it); 0 for
// the values the page shows as "FINTOSC: NULL".
inline constexpr std::array<uint32_t, 8> FINTOSC_HZ = {0, 0, 1'250'000, 0, 2'500'000, 5'000'000, 10'000'000, 20'000'000};

// The page's text of the position label before the first decoding.
inline constexpr const char* INITIAL_KMOD_TEXT = "OTP_KMOD: 0";

// Decodes words as loaded (16 bits each). Where no position can be decoded (an unknown code),
// the position label and burn_offset keep what previous holds and burn_position_known is false.
ConfigDecoding decode_config(const ConfigWords& words, const ConfigView& previous);

}  // namespace image
