#include <gtest/gtest.h>

#include <map>

#include "image/config_decoder.h"

namespace {

using image::ConfigItem;
using image::ConfigLabel;
using image::ConfigView;
using image::ConfigWords;

struct DecodeCase {
  const char* name;
  ConfigWords words;
  std::map<ConfigItem, std::string> labels;  // the labels the case is about
  uint16_t otp_size;
  uint16_t burn_offset;
  std::string log_line;
};

// The page as an earlier load left it: position 3 of a 2K area.
ConfigView earlier_view() {
  ConfigView view;
  view.labels = {{ConfigItem::otp_kmod, "OTP_KMOD:3"}};
  view.otp_size = 2048;
  view.burn_offset = 0x1800;
  return view;
}

const DecodeCase DECODE_CASES[] = {
    {"AllOnesIs8KAtPosition0", {0x3FFF, 0x3FFF, 0x3FFF}, {{ConfigItem::otp_mode, "OTP_MODE:8K"}, {ConfigItem::otp_kmod, "OTP_KMOD:0"}}, 8192, 0x0000, ""},
    {"OneKPosition1FromBit13OfWord1", {0x3FFF, 0x2000, 0x1F00}, {{ConfigItem::otp_mode, "OTP_MODE:1K"}, {ConfigItem::otp_kmod, "OTP_KMOD:1"}}, 1024,
     0x0400, ""},
    {"OneKPosition3", {0x3FFF, 0x2000, 0x0700}, {{ConfigItem::otp_kmod, "OTP_KMOD:3"}}, 1024, 0x0C00, ""},
    {"OneKUnknownCodeKeepsPosition", {0x3FFF, 0x0000, 0x1F00}, {{ConfigItem::otp_mode, "OTP_MODE:1K"}, {ConfigItem::otp_kmod, "OTP_KMOD:3"}}, 1024,
     0x1800, "OTP KMODE Error"},
    {"TwoKUnknownCodeKeepsPosition", {0x3FFF, 0x0100, 0x0200}, {{ConfigItem::otp_mode, "OTP_MODE:2K"}, {ConfigItem::otp_kmod, "OTP_KMOD:3"}}, 2048,
     0x1800, "OTP KMODE Error!"},
    {"TwoKPosition2", {0x3FFF, 0x0100, 0x0100}, {{ConfigItem::otp_kmod, "OTP_KMOD:2"}}, 2048, 0x1000, ""},
    {"FourKPosition1", {0x3FFF, 0x0300, 0x0000}, {{ConfigItem::otp_mode, "OTP_MODE:4K"}, {ConfigItem::otp_kmod, "OTP_KMOD:1"}}, 4096, 0x1000, ""},
    {"Mode5ReadsAs1KWithItsPositions", {0x3FFF, 0x2500, 0x1F00}, {{ConfigItem::otp_mode, "OTP_MODE:1K"}, {ConfigItem::otp_kmod, "OTP_KMOD:1"}}, 1024,
     0x0400, ""},
    {"Mode2UnknownCodeIsA1KError", {0x3FFF, 0x0200, 0x1F00}, {{ConfigItem::otp_kmod, "OTP_KMOD:3"}}, 1024, 0x1800, "OTP KMODE Error"},
    {"IoModes", {0x0000, 0x3FFF, 0x3FFF}, {{ConfigItem::io_mode, "IO_MODE: 8"}, {ConfigItem::pwrt, "PWRT:0"}, {ConfigItem::wdten, "WDTEN:0"}}, 8192, 0, ""},
    {"IoMode1HasNoSize", {0x1000, 0x3FFF, 0x3FFF}, {{ConfigItem::io_mode, "IO_MODE: NULL"}}, 8192, 0, ""},
    {"IoMode16", {0x2000, 0x3FFF, 0x3FFF}, {{ConfigItem::io_mode, "IO_MODE: 16"}}, 8192, 0, ""},
    {"CrystalEnableShowsBit2",
     {0x0004, 0x3FFF, 0x3FFF},
     {{ConfigItem::crystalen, "CRYSTALEN:1"}, {ConfigItem::wdten, "WDTEN:1"}, {ConfigItem::lvten, "LVTEN:0"}},
     8192,
     0,
     ""},
    {"LowSettings",
     {0x3FFF, 0x3F85, 0x3F40},
     {{ConfigItem::lvt, "LVT: NULL"}, {ConfigItem::fintosc, "FINTOSC: 1.25M"}, {ConfigItem::resete, "RESETE:1"}, {ConfigItem::wdtps, "WDTPS:1:4"}, {ConfigItem::crypten, "CRYPTEN:0"},
      {ConfigItem::suten, "SUTEN:0"}, {ConfigItem::sut, "SUT:1:1"}},
     8192,
     0,
     ""},
    {"FintoscCode3HasNoFrequency", {0x3FFF, 0x3FF6, 0x3FFF}, {{ConfigItem::fintosc, "FINTOSC: NULL"}, {ConfigItem::resete, "RESETE:0"}}, 8192, 0,
     ""},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Fields) {
  const DecodeCase& c = GetParam();
  image::ConfigDecoding d = image::decode_config(c.words, earlier_view());
  for (const auto& [item, text] : c.labels) {
    ASSERT_NE(d.view.label(item), nullptr) << int(item);
    EXPECT_EQ(*d.view.label(item), text) << int(item);
  }
  EXPECT_EQ(d.view.otp_size, c.otp_size);
  EXPECT_EQ(d.view.burn_offset, c.burn_offset);
  EXPECT_EQ(d.log_line, c.log_line);
  EXPECT_EQ(d.view.burn_position_known, c.log_line.empty()) << "a kept burn_offset names no position of these words";
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Decode, ::testing::ValuesIn(DECODE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeConfig, AllOnesWritesEveryLabelInDecodingOrder) {
  image::ConfigDecoding d = image::decode_config({0x3FFF, 0x3FFF, 0x3FFF}, {});
  std::vector<ConfigLabel> expected = {
      {ConfigItem::io_mode, "IO_MODE: 20"}, {ConfigItem::pwrt, "PWRT:1"},       {ConfigItem::smten, "SMTEN:1"},      {ConfigItem::rdpin, "RDPIN:1"},
      {ConfigItem::lvten, "LVTEN:1"},     {ConfigItem::wdten, "WDTEN:1"},      {ConfigItem::crystalen, "CRYSTALEN:1"},  {ConfigItem::otp_mode, "OTP_MODE:8K"},
      {ConfigItem::lvt, "LVT: 3.6V"},   {ConfigItem::fintosc, "FINTOSC: 20M"}, {ConfigItem::resete, "RESETE:1"},     {ConfigItem::otp_kmod, "OTP_KMOD:0"},
      {ConfigItem::wdtps, "WDTPS:1:128"}, {ConfigItem::crypten, "CRYPTEN:1"},    {ConfigItem::suten, "SUTEN:1"},      {ConfigItem::sut, "SUT:1:128"},
  };
  EXPECT_EQ(d.view.labels, expected) << "the crystal label is not a decoding";
}

TEST(DecodeConfig, ErrorBeforeAnyPositionKeepsThePagesFirstText) {
  image::ConfigDecoding d = image::decode_config({0x3FFF, 0x0100, 0x0200}, {});
  EXPECT_EQ(*d.view.label(ConfigItem::otp_kmod), "OTP_KMOD: 0");
  EXPECT_EQ(d.view.burn_offset, 0);
}

}  // namespace
