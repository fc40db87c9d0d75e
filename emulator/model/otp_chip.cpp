/*
 * Translates between a burn place (mode and position) and the configuration words, and keeps the
 * chip's record of used positions. One table drives both directions: decode_place looks a position
 * code up in it and encode_place writes one from it, so the two stay inverse for the modes with
 * position codes. mark_burned uses the encoder to fake an earlier burn.
 */
#include "model/otp_chip.h"

#include <algorithm>

namespace emu {
namespace {

constexpr ModeInfo MODES[] = {
    {OtpMode::K8, "8K", 7, 8192, 1, 0, 0x00, {0x7F}},
    {OtpMode::K4, "4K", 3, 4096, 2, 30, 0x01, {0x01, 0x00}},
    {OtpMode::K2, "2K", 1, 2048, 4, 31, 0x07, {0x07, 0x03, 0x01, 0x00}},
    {OtpMode::K1, "1K", 0, 1024, 8, 32, 0x7F, {0x7F, 0x5F, 0x4F, 0x47, 0x07, 0x03, 0x01, 0x00}},
    {OtpMode::W512, "512", 2, 512, 16, 33, 0x00, {}},
};

uint8_t kmod_of(const ConfigWords& c) { return uint8_t((((c[1] >> 13) & 1) << 6) | ((c[2] >> 8) & 0x3F)); }

}  // namespace

// Indexes by enum value, so MODES must keep the order of OtpMode.
const ModeInfo& mode_info(OtpMode mode) { return MODES[size_t(mode)]; }

const ModeInfo* mode_by_name(std::string_view name) {
  for (const ModeInfo& m : MODES)
    if (m.name == name) return &m;
  return nullptr;
}

const ModeInfo& mode_by_field(uint8_t field) {
  for (const ModeInfo& m : MODES)
    if (m.field == (field & 7) && m.mode != OtpMode::W512) return m;
  return MODES[size_t(OtpMode::W512)];
}

// Blank words (0x3FFF) have mode field 7 and so decode as 8K, position 0.
std::optional<BurnPlace> decode_place(const ConfigWords& config) {
  const ModeInfo& m = mode_by_field(uint8_t(config[1] >> 8));
  if (m.mode == OtpMode::W512 || m.mode == OtpMode::K8) return BurnPlace{m.mode, 0};
  const uint8_t code = kmod_of(config) & m.kmod_mask;
  for (int p = 0; p < m.positions; ++p)
    if (m.kmod_codes[size_t(p)] == code) return BurnPlace{m.mode, p};
  return std::nullopt;
}

// For 2K position 1 over blank words the code 0x03 replaces the low three bits of 0x7F, giving
// 0x7B; word 1 becomes 0x39FF and word 2 0x3BFF.
ConfigWords encode_place(const ConfigWords& base, BurnPlace place) {
  const ModeInfo& m = mode_info(place.mode);
  // The 512-word mode has more positions than kmod_codes has entries, so the table is not indexed
  // for it; its zero mask keeps the base's code.
  const uint8_t code = place.mode == OtpMode::W512 ? 0x7F : m.kmod_codes[size_t(place.position)];
  const uint8_t kmod = uint8_t((kmod_of(base) & ~m.kmod_mask) | (code & m.kmod_mask));
  ConfigWords c = base;
  c[1] = uint16_t((c[1] & ~0x2700) | (m.field << 8) | ((kmod >> 6) & 1) << 13);
  c[2] = uint16_t((c[2] & ~0x3F00) | (kmod & 0x3F) << 8);
  return c;
}

OtpChip::OtpChip() {
  main.fill(BLANK);
  for (auto& row : info) row.fill(BLANK);
}

bool OtpChip::full() const {
  // Capped at 8 because used has eight bits; a 2K chip is full at 0x0F.
  const int n = std::min<int>(mode_info(mode).positions, 8);
  return !blank() && used == uint8_t((1u << n) - 1);
}

void OtpChip::mark_burned(BurnPlace place) {
  const ModeInfo& m = mode_info(place.mode);
  mode = place.mode;
  used = uint8_t(used | 1u << (place.position & 7));
  const int first = place.position * m.area_words;
  // Both ends are clamped to keep the fill inside main.
  std::fill(main.begin() + std::min(first, WORDS), main.begin() + std::min(first + m.area_words, WORDS), 0);
  config = encode_place(config, place);
  auto& row = info[size_t(place.position & 7)];
  // Words 6 to 8 of the row are where burn_info takes the configuration from.
  std::copy(config.begin(), config.end(), row.begin() + 6);
}

}  // namespace emu
