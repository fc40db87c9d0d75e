// The user guide's configuration words, read from the guide itself: its first example selects
// position 0 (the only position a blank chip takes first), and every row of its table of modes
// and positions selects what the row says and may burn.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "../image/image_test_support.h"
#include "image/config_decoder.h"
#include "programming/burn_policy.h"

namespace {

std::string guide() {
  std::ifstream in(VUV_USER_GUIDE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loads a short program with the three words and judges it as every front end does.
struct Judged {
  image::ConfigView view;
  programming::Refusal refusal;
};
Judged judge(uint16_t w0, uint16_t w1, uint16_t w2) {
  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  logging::TextLogPane log;
  const std::string text = image_test::word_record(0, {0x3000, 0x2800}) + image_test::word_record(0x2000, {w0, w1, w2}) +
                           image_test::END_RECORD;
  const image::LoadStatus status = program.load_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, log);
  return {image::decode_config(program.config_words(), {}).view, programming::judge_file(program, status, "guide.hex").refusal};
}

TEST(UserGuide, FirstExampleSelectsPositionZeroAndBurns) {
  std::smatch dw;
  const std::string text = guide();
  ASSERT_TRUE(std::regex_search(text, dw, std::regex(R"(dw\s+0x([0-9A-F]{4}), 0x([0-9A-F]{4}), 0x([0-9A-F]{4}))")));
  const Judged j = judge(uint16_t(std::stoul(dw[1], nullptr, 16)), uint16_t(std::stoul(dw[2], nullptr, 16)),
                         uint16_t(std::stoul(dw[3], nullptr, 16)));
  EXPECT_EQ(j.refusal, programming::Refusal::none);
  EXPECT_TRUE(j.view.burn_position_known);
  EXPECT_EQ(j.view.burn_offset, 0) << "a blank chip takes position 0 first";
}

TEST(UserGuide, EveryRowOfThePositionTableSelectsItsModeAndPosition) {
  const std::string text = guide();
  const std::regex row(R"(\| (\d)K[^|]*\| (\d) \| 0x([0-9A-F]{4}) \| 0x([0-9A-F]{4}) \|)");
  int rows = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it, ++rows) {
    const std::smatch& m = *it;
    SCOPED_TRACE(m.str());
    const Judged j = judge(0x3FFF, uint16_t(std::stoul(m[3], nullptr, 16)), uint16_t(std::stoul(m[4], nullptr, 16)));
    EXPECT_EQ(j.refusal, programming::Refusal::none);
    EXPECT_EQ(j.view.otp_size, std::stoi(m[1]) * 1024);
    EXPECT_TRUE(j.view.burn_position_known);
    EXPECT_EQ(j.view.burn_offset, std::stoi(m[2]) * std::stoi(m[1]) * 1024);
  }
  EXPECT_EQ(rows, 1 + 2 + 4 + 8) << "every position of every mode";
}

}  // namespace
