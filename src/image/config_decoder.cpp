#include "image/config_decoder.h"

#include <string_view>

namespace image {
namespace {

enum class Kind {
  flag,      // text is the prefix, followed by the bit as one digit
  choice,    // texts[value]
  otp_mode,  // the mode's name; sets otp_size
  otp_kmod,  // the position OTP_KMOD selects in the mode; sets burn_offset
};

struct Field {
  Kind kind;
  ConfigItem item;
  ConfigField bits;
  std::array<const char*, 8> texts;
};

// In decoding order.
const Field FIELDS[] = {
    {Kind::choice, ConfigItem::io_mode, {0, 12, 0x3}, {"IO_MODE: 8", "IO_MODE: NULL", "IO_MODE: 16", "IO_MODE: 20"}},
    {Kind::flag, ConfigItem::pwrt, {0, 11, 0x1}, {"PWRT:"}},
    {Kind::flag, ConfigItem::smten, {0, 9, 0x1}, {"SMTEN:"}},
    {Kind::flag, ConfigItem::rdpin, {0, 8, 0x1}, {"RDPIN:"}},
    {Kind::flag, ConfigItem::lvten, {0, 4, 0x1}, {"LVTEN:"}},
    {Kind::flag, ConfigItem::wdten, WDTEN_FIELD, {"WDTEN:"}},
    // No bit of word 0 is known to hold the crystal enable; the label shows bit 2 as it always has.
    {Kind::flag, ConfigItem::crystalen, {0, 2, 0x1}, {"CRYSTALEN:"}},
    {Kind::otp_mode, ConfigItem::otp_mode, {0, 0, 0}, {}},
    {Kind::choice, ConfigItem::lvt, {1, 4, 0x7},
     {"LVT: NULL", "LVT: NULL", "LVT: 2.0V", "LVT: 2.2V", "LVT: 2.4V", "LVT: 2.6V", "LVT: 3.0V", "LVT: 3.6V"}},
    {Kind::choice, ConfigItem::fintosc, FINTOSC_FIELD,
     {"FINTOSC: NULL", "FINTOSC: NULL", "FINTOSC: 1.25M", "FINTOSC: NULL", "FINTOSC: 2.5M", "FINTOSC: 5M",
      "FINTOSC: 10M", "FINTOSC: 20M"}},
    {Kind::flag, ConfigItem::resete, {1, 0, 0x1}, {"RESETE:"}},
    {Kind::otp_kmod, ConfigItem::otp_kmod, {0, 0, 0}, {}},
    {Kind::choice, ConfigItem::wdtps, WDTPS_FIELD,
     {"WDTPS:1:1", "WDTPS:1:2", "WDTPS:1:4", "WDTPS:1:8", "WDTPS:1:16", "WDTPS:1:32", "WDTPS:1:64", "WDTPS:1:128"}},
    {Kind::flag, ConfigItem::crypten, {2, 4, 0x1}, {"CRYPTEN:"}},
    {Kind::flag, ConfigItem::suten, {2, 3, 0x1}, {"SUTEN:"}},
    {Kind::choice, ConfigItem::sut, {2, 0, 0x7},
     {"SUT:1:1", "SUT:1:2", "SUT:1:4", "SUT:1:8", "SUT:1:16", "SUT:1:32", "SUT:1:64", "SUT:1:128"}},
};

}  // namespace

const std::string* ConfigView::label(ConfigItem item) const {
  for (const ConfigLabel& l : labels)
    if (l.item == item) return &l.text;
  return nullptr;
}

ConfigDecoding decode_config(const ConfigWords& words, const ConfigView& previous) {
  ConfigDecoding out;
  ConfigView& view = out.view;
  view.burn_offset = previous.burn_offset;
  const OtpMode& mode = file_mode_of_field(mode_field(words));
  for (const Field& field : FIELDS) {
    unsigned value = field.bits.of(words);
    std::string text;
    switch (field.kind) {
      case Kind::flag:
        text = std::string(field.texts[0]) + char('0' + value);
        break;
      case Kind::choice:
        text = field.texts[value];
        break;
      case Kind::otp_mode:
        text = std::string("OTP_MODE:") + mode.name;
        view.otp_size = mode.words;
        break;
      case Kind::otp_kmod: {
        const int position = mode.position(position_code(words));
        if (position >= 0) {
          text = "OTP_KMOD:" + std::to_string(position);
          view.burn_offset = uint16_t(position * mode.words);
          view.burn_position_known = true;
        } else {
          const std::string* kept = previous.label(field.item);
          text = kept ? *kept : INITIAL_KMOD_TEXT;
          out.log_line = mode.code_error;
        }
        break;
      }
    }
    view.labels.push_back({field.item, std::move(text)});
  }
  return out;
}

}  // namespace image
