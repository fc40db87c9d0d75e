#include "image/config_decoder.h"

#include <string_view>

namespace image {
namespace {

// One burn-area size: how the position code is masked and which code selects each position.
struct OtpArea {
  const char* mode_text;
  uint16_t words;
  uint8_t code_mask;
  std::vector<uint8_t> position_codes;  // code of position 0, 1, ...
  const char* error_text;               // logged for a code that selects no position
};

const OtpArea AREA_1K{"OTP_MODE:1K", 1024, 0x7F, {0x7F, 0x5F, 0x4F, 0x47, 0x07, 0x03, 0x01, 0x00}, "OTP KMODE Error"};
const OtpArea AREA_2K{"OTP_MODE:2K", 2048, 0x07, {7, 3, 1, 0}, "OTP KMODE Error!"};
const OtpArea AREA_4K{"OTP_MODE:4K", 4096, 0x01, {1, 0}, ""};
const OtpArea AREA_8K{"OTP_MODE:8K", 8192, 0x00, {0}, ""};

// By OTP_MODE value; the values without a size of their own read as 1K.
const std::array<const OtpArea*, 8> AREA_BY_MODE = {&AREA_1K, &AREA_2K, &AREA_1K, &AREA_4K,
                                                    &AREA_1K, &AREA_1K, &AREA_1K, &AREA_8K};

enum class Kind {
  flag,      // text is the prefix, followed by the bit as one digit
  choice,    // texts[value]
  otp_mode,  // the area's text; sets otp_size
  otp_kmod,  // the position code from words 1 and 2; sets burn_offset
};

struct Field {
  Kind kind;
  int control;
  int word;
  int shift;
  uint16_t mask;
  std::array<const char*, 8> texts;
};

constexpr int OTP_MODE_WORD = 1, OTP_MODE_SHIFT = 8;
constexpr uint16_t OTP_MODE_MASK = 0x7;

// In decoding order.
const Field FIELDS[] = {
    {Kind::choice, 1024, 0, 12, 0x3, {"IO_MODE: 8", "IO_MODE: NULL", "IO_MODE: 16", "IO_MODE: 20"}},
    {Kind::flag, 1039, 0, 11, 0x1, {"PWRT:"}},
    {Kind::flag, 1027, 0, 9, 0x1, {"SMTEN:"}},
    {Kind::flag, 1028, 0, 8, 0x1, {"RDPIN:"}},
    {Kind::flag, 1031, 0, 4, 0x1, {"LVTEN:"}},
    {Kind::flag, 1023, 0, 2, 0x1, {"WDTEN:"}},
    // No bit of word 0 is known to hold the crystal enable; the label shows bit 2 as it always has.
    {Kind::flag, 1036, 0, 2, 0x1, {"CRYSTALEN:"}},
    {Kind::otp_mode, 1025, OTP_MODE_WORD, OTP_MODE_SHIFT, OTP_MODE_MASK, {}},
    {Kind::choice, 1032, 1, 4, 0x7,
     {"LVT: NULL", "LVT: NULL", "LVT: 2.0V", "LVT: 2.2V", "LVT: 2.4V", "LVT: 2.6V", "LVT: 3.0V", "LVT: 3.6V"}},
    {Kind::choice, 1035, 1, 1, 0x7,
     {"FINTOSC: NULL", "FINTOSC: NULL", "FINTOSC: 1.25M", "FINTOSC: NULL", "FINTOSC: 2.5M", "FINTOSC: 5M",
      "FINTOSC: 10M", "FINTOSC: 20M"}},
    {Kind::flag, 1029, 1, 0, 0x1, {"RESETE:"}},
    {Kind::otp_kmod, 1026, 0, 0, 0, {}},
    {Kind::choice, 1030, 2, 5, 0x7,
     {"WDTPS:1:1", "WDTPS:1:2", "WDTPS:1:4", "WDTPS:1:8", "WDTPS:1:16", "WDTPS:1:32", "WDTPS:1:64", "WDTPS:1:128"}},
    {Kind::flag, 1038, 2, 4, 0x1, {"CRYPTEN:"}},
    {Kind::flag, 1033, 2, 3, 0x1, {"SUTEN:"}},
    {Kind::choice, 1034, 2, 0, 0x7,
     {"SUT:1:1", "SUT:1:2", "SUT:1:4", "SUT:1:8", "SUT:1:16", "SUT:1:32", "SUT:1:64", "SUT:1:128"}},
};

// Bit 13 of word 1 above bits 13-8 of word 2, before the area's mask.
unsigned position_code(const ConfigWords& words) { return unsigned(words[1] >> 13) << 6 | unsigned(words[2] >> 8); }

}  // namespace

const std::string* ConfigView::label(int control) const {
  for (const ConfigLabel& l : labels)
    if (l.control == control) return &l.text;
  return nullptr;
}

ConfigDecoding decode_config(const ConfigWords& words, const ConfigView& previous) {
  ConfigDecoding out;
  ConfigView& view = out.view;
  view.burn_offset = previous.burn_offset;
  const OtpArea& area = *AREA_BY_MODE[(words[OTP_MODE_WORD] >> OTP_MODE_SHIFT) & OTP_MODE_MASK];
  for (const Field& field : FIELDS) {
    unsigned value = unsigned(words[field.word] >> field.shift) & field.mask;
    std::string text;
    switch (field.kind) {
      case Kind::flag:
        text = std::string(field.texts[0]) + char('0' + value);
        break;
      case Kind::choice:
        text = field.texts[value];
        break;
      case Kind::otp_mode:
        text = area.mode_text;
        view.otp_size = area.words;
        break;
      case Kind::otp_kmod: {
        unsigned code = position_code(words) & area.code_mask;
        size_t position = 0;
        while (position < area.position_codes.size() && area.position_codes[position] != code) ++position;
        if (position < area.position_codes.size()) {
          text = "OTP_KMOD:" + std::to_string(position);
          view.burn_offset = uint16_t(position * area.words);
          view.burn_position_known = true;
        } else {
          const std::string* kept = previous.label(field.control);
          text = kept ? *kept : INITIAL_KMOD_TEXT;
          out.log_line = area.error_text;
        }
        break;
      }
    }
    view.labels.push_back({field.control, std::move(text)});
  }
  return out;
}

}  // namespace image
