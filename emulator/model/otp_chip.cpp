/*
 * Translates between configuration words and burn places, derives cycle counts from the clock
 * those words select, and keeps the chip's record of burned positions. An OtpMode is the index of
 * a row in image::OTP_MODES: decode_place finds the row and position in the words, and
 * encode_place writes them back. mark_burned goes through encode_place so that the used bits,
 * cells, configuration and information row agree.
 */
#include "model/otp_chip.h"

#include <algorithm>

#include "image/config_decoder.h"

namespace emu {
namespace {

// The index comes from pointer subtraction, so row must be an element of OTP_MODES itself, not a
// copy.
OtpMode mode_of(const image::OtpMode& row) { return OtpMode(&row - image::OTP_MODES); }

// These tie the enum's order to the table's: moving a row stops the build instead of silently
// changing modes.
static_assert(std::string_view(image::OTP_MODES[size_t(OtpMode::K8)].name) == "8K");
static_assert(std::string_view(image::OTP_MODES[size_t(OtpMode::K4)].name) == "4K");
static_assert(std::string_view(image::OTP_MODES[size_t(OtpMode::K2)].name) == "2K");
static_assert(std::string_view(image::OTP_MODES[size_t(OtpMode::K1)].name) == "1K");
static_assert(std::string_view(image::OTP_MODES[size_t(OtpMode::W512)].name) == "512");

}  // namespace

const image::OtpMode& mode_info(OtpMode mode) { return image::OTP_MODES[size_t(mode)]; }

std::optional<OtpMode> mode_by_name(std::string_view name) {
  const image::OtpMode* m = image::otp_mode_named(name);
  if (!m) return std::nullopt;
  return mode_of(*m);
}

uint32_t instruction_hz(const ConfigWords& config) {
  const uint32_t hz = image::FINTOSC_HZ[image::FINTOSC_FIELD.of(config)];
  return (hz ? hz : DEFAULT_CLOCK_HZ) / 4;
}

uint64_t watchdog_period_cycles(const ConfigWords& config) {
  if (!image::WDTEN_FIELD.of(config)) return 0;
  // The product needs 64 bits: at 20 MHz it is 5,000,000 * 18,000 = 90,000,000,000, giving 90,000
  // cycles. A WDTPS of 3 then makes 720,000.
  const uint64_t base = uint64_t(instruction_hz(config)) * WATCHDOG_PERIOD_US / 1'000'000;
  return base << image::WDTPS_FIELD.of(config);
}

uint64_t eeprom_write_cycles(const ConfigWords& config) {
  return uint64_t(instruction_hz(config)) * EEPROM_WRITE_US / 1'000'000;
}

uint64_t adc_rc_cycles(const ConfigWords& config) {
  return uint64_t(instruction_hz(config)) * ADC_RC_CONVERSION_US / 1'000'000;
}

std::optional<BurnPlace> decode_place(const ConfigWords& config) {
  const image::OtpMode& m = image::otp_mode_of_field(image::mode_field(config));
  const int position = m.position(image::position_code(config));
  if (position < 0) return std::nullopt;
  return BurnPlace{mode_of(m), position};
}

ConfigWords encode_place(const ConfigWords& base, BurnPlace place) {
  const image::OtpMode& m = mode_info(place.mode);
  const size_t p = size_t(place.position);
  const uint8_t code = p < m.codes.size() ? m.codes[p] : 0;
  // Only the bits under code_mask come from the position. A kmod of 0x45 is split: bit 6 becomes
  // 0x2000 in word 1, the low six bits 0x0500 in word 2.
  const unsigned kmod = (image::position_code(base) & ~unsigned(m.code_mask)) | (code & m.code_mask);
  ConfigWords c = base;
  c[1] = uint16_t((c[1] & ~0x2700) | (m.field() << 8) | ((kmod >> 6) & 1) << 13);
  c[2] = uint16_t((c[2] & ~0x3F00) | (kmod & 0x3F) << 8);
  return c;
}

OtpChip::OtpChip() {
  main.fill(BLANK);
  for (auto& row : info) row.fill(BLANK);
  eeprom.fill(ERASED_BYTE);
}

bool OtpChip::full() const {
  const int n = std::min<int>(mode_info(mode).positions, 8);
  // Four positions are full at used == 0x0F, eight at 0xFF.
  return !blank() && used == uint8_t((1u << n) - 1);
}

bool OtpChip::blank_at(int first, int words) const {
  const int end = std::min(first + words, WORDS);
  if (first < 0 || first >= end) return false;
  if (!std::all_of(main.begin() + first, main.begin() + end, [](uint16_t w) { return w == BLANK; })) return false;
  // The configuration words and rows mark a position used even where its program was all
  // 0x3FFF words: such a position is not blank either.
  const image::OtpMode& m = mode_info(mode);
  // Two half-open ranges overlap: in 1K mode a used position 2 covers 2048-3071, so a check of
  // 2048-4095 fails.
  for (int p = 0; p < std::min<int>(m.positions, SLOTS); ++p)
    if (position_used(p) && p * m.words < end && first < (p + 1) * m.words) return false;
  return true;
}

void OtpChip::mark_burned(BurnPlace place) {
  const image::OtpMode& m = mode_info(place.mode);
  mode = place.mode;
  used = uint8_t(used | 1u << (place.position & 7));
  const int first = place.position * m.words;
  std::fill(main.begin() + std::min(first, WORDS), main.begin() + std::min(first + m.words, WORDS), 0);
  config = encode_place(config, place);
  auto& row = info[size_t(place.position & 7)];
  std::copy(config.begin(), config.end(), row.begin() + 6);
}

}  // namespace emu
