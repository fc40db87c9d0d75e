/*
 * Checks how image::decode_config turns three configuration words into the page's labels, the burn
 * size and offset, and a log line. The decoder also takes the view as it stood before, because a
 * position code it does not know leaves the old position in place. The table cases therefore all
 * start from earlier_view(), where a kept value shows, while the two tests at the end start from
 * an empty view.
 */
#include <gtest/gtest.h>

#include <map>

#include "image/config_decoder.h"

namespace {

using image::ConfigLabel;
using image::ConfigView;
using image::ConfigWords;

// `labels` may name just a few controls; others are not checked. Size, offset and log line are
// compared in every case, so they must be filled in even where the case is about something else.
struct DecodeCase {
  const char* name;
  ConfigWords words;
  std::map<int, std::string> labels;  // the labels the case is about
  uint16_t otp_size;
  uint16_t burn_offset;
  std::string log_line;
};

// The page as an earlier load left it: position 3 of a 2K area.
ConfigView earlier_view() {
  // The offset is position times size: 3 * 2048 = 0x1800. No 1K position in the table gives that
  // value (position 3 is 0x0C00), so in the 1K error cases it can only have been kept.
  ConfigView view;
  view.labels = {{1026, "OTP_KMOD:3"}};
  view.otp_size = 2048;
  view.burn_offset = 0x1800;
  return view;
}

// In the error cases size and OTP_MODE follow the new words while OTP_KMOD and the offset stay:
// OneKUnknownCodeKeepsPosition ends with size 1024 but offset 0x1800. Where the code is known, the
// offset fits the new size, as in TwoKPosition2 with 2 * 2048 = 0x1000.
const DecodeCase DECODE_CASES[] = {
    {"AllOnesIs8KAtPosition0", {0x3FFF, 0x3FFF, 0x3FFF}, {{1025, "OTP_MODE:8K"}, {1026, "OTP_KMOD:0"}}, 8192, 0x0000, ""},
    {"OneKPosition1FromBit13OfWord1", {0x3FFF, 0x2000, 0x1F00}, {{1025, "OTP_MODE:1K"}, {1026, "OTP_KMOD:1"}}, 1024,
     0x0400, ""},
    {"OneKPosition3", {0x3FFF, 0x2000, 0x0700}, {{1026, "OTP_KMOD:3"}}, 1024, 0x0C00, ""},
    {"OneKUnknownCodeKeepsPosition", {0x3FFF, 0x0000, 0x1F00}, {{1025, "OTP_MODE:1K"}, {1026, "OTP_KMOD:3"}}, 1024,
     0x1800, "OTP KMODE Error"},
    {"TwoKUnknownCodeKeepsPosition", {0x3FFF, 0x0100, 0x0200}, {{1025, "OTP_MODE:2K"}, {1026, "OTP_KMOD:3"}}, 2048,
     0x1800, "OTP KMODE Error!"},
    {"TwoKPosition2", {0x3FFF, 0x0100, 0x0100}, {{1026, "OTP_KMOD:2"}}, 2048, 0x1000, ""},
    {"FourKPosition1", {0x3FFF, 0x0300, 0x0000}, {{1025, "OTP_MODE:4K"}, {1026, "OTP_KMOD:1"}}, 4096, 0x1000, ""},
    {"Mode5ReadsAs1KWithItsPositions", {0x3FFF, 0x2500, 0x1F00}, {{1025, "OTP_MODE:1K"}, {1026, "OTP_KMOD:1"}}, 1024,
     0x0400, ""},
    {"Mode2UnknownCodeIsA1KError", {0x3FFF, 0x0200, 0x1F00}, {{1026, "OTP_KMOD:3"}}, 1024, 0x1800, "OTP KMODE Error"},
    {"IoModes", {0x0000, 0x3FFF, 0x3FFF}, {{1024, "IO_MODE: 8"}, {1039, "PWRT:0"}, {1023, "WDTEN:0"}}, 8192, 0, ""},
    {"IoMode1HasNoSize", {0x1000, 0x3FFF, 0x3FFF}, {{1024, "IO_MODE: NULL"}}, 8192, 0, ""},
    {"IoMode16", {0x2000, 0x3FFF, 0x3FFF}, {{1024, "IO_MODE: 16"}}, 8192, 0, ""},
    {"CrystalEnableShowsBit2",
     {0x0004, 0x3FFF, 0x3FFF},
     {{1036, "CRYSTALEN:1"}, {1023, "WDTEN:1"}, {1031, "LVTEN:0"}},
     8192,
     0,
     ""},
    {"LowSettings",
     {0x3FFF, 0x3F85, 0x3F40},
     {{1032, "LVT: NULL"}, {1035, "FINTOSC: 1.25M"}, {1029, "RESETE:1"}, {1030, "WDTPS:1:4"}, {1038, "CRYPTEN:0"},
      {1033, "SUTEN:0"}, {1034, "SUT:1:1"}},
     8192,
     0,
     ""},
    {"FintoscCode3HasNoFrequency", {0x3FFF, 0x3FF6, 0x3FFF}, {{1035, "FINTOSC: NULL"}, {1029, "RESETE:0"}}, 8192, 0,
     ""},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Fields) {
  const DecodeCase& c = GetParam();
  image::ConfigDecoding d = image::decode_config(c.words, earlier_view());
  for (const auto& [control, text] : c.labels) {
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(d.view.label(control), nullptr) << control;
    EXPECT_EQ(*d.view.label(control), text) << control;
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
  // Compared as a list, so the order counts as well as the texts. The empty starting view makes
  // this the order in which the decoder writes the labels.
  std::vector<ConfigLabel> expected = {
      {1024, "IO_MODE: 20"}, {1039, "PWRT:1"},       {1027, "SMTEN:1"},      {1028, "RDPIN:1"},
      {1031, "LVTEN:1"},     {1023, "WDTEN:1"},      {1036, "CRYSTALEN:1"},  {1025, "OTP_MODE:8K"},
      {1032, "LVT: 3.6V"},   {1035, "FINTOSC: 20M"}, {1029, "RESETE:1"},     {1026, "OTP_KMOD:0"},
      {1030, "WDTPS:1:128"}, {1038, "CRYPTEN:1"},    {1033, "SUTEN:1"},      {1034, "SUT:1:128"},
  };
  EXPECT_EQ(d.view.labels, expected) << "label 1037 is never written";
}

// Uses the words of TwoKUnknownCodeKeepsPosition, but with nothing earlier to keep. The space in
// "OTP_KMOD: 0" tells the initial text from a decoded position 0, which reads "OTP_KMOD:0".
TEST(DecodeConfig, ErrorBeforeAnyPositionKeepsThePagesFirstText) {
  image::ConfigDecoding d = image::decode_config({0x3FFF, 0x0100, 0x0200}, {});
  EXPECT_EQ(*d.view.label(1026), "OTP_KMOD: 0");
  EXPECT_EQ(d.view.burn_offset, 0);
}

}  // namespace
