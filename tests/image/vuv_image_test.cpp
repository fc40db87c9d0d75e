// vuv-image as a user runs it: what it prints and its exit code for files a download would
// refuse, warn about or read differently.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "child_process.h"
#include "image/program_image.h"
#include "image_test_support.h"

namespace {

using image_test::END_RECORD;
using image_test::hex_record;
using image_test::word_record;

struct ToolCase {
  const char* name;
  std::string text;                   // the file; empty: the path is /dev/zero
  const char* options;
  int exit_code;
  std::vector<std::string> shown;     // in stdout
  std::vector<std::string> not_shown; // nowhere in stdout
  const char* warning;                // in stderr, or nullptr for an empty stderr
};

const std::string CONFIG_1K_POSITION_1 = word_record(0x2000, {0x3FFF, 0x2000, 0x1F00});

std::vector<ToolCase> tool_cases() {
  return {
      {"PositionKnown", word_record(0, {0x1234}) + CONFIG_1K_POSITION_1 + END_RECORD, "", 0, {"ok\n", "burn_offset: 0x0400\n"},
       {"words_not_burned_from"}, nullptr},
      // Only the first otp_size words go out, from word 0: code placed where it lands in the chip
      // sends erased words, and code past otp_size is never sent.
      {"CodeAtItsPositionIsNothingToBurn", word_record(0x0400, {0x1234}) + CONFIG_1K_POSITION_1 + END_RECORD, "--lang en", 3,
       {"refused: nothing_to_burn\n", "words_not_burned_from: 0x0400\n"}, {"ok\n"}, "nothing to burn in"},
      {"WordsBeyondOtpSizeAreRefused", word_record(0, {0x1234}) + word_record(0x0401, {0x0567}) + CONFIG_1K_POSITION_1 + END_RECORD,
       "--lang en", 3, {"refused: words_beyond_otp_size\n", "words_not_burned_from: 0x0401\n"}, {"ok\n"},
       "the program words from 0x0401 on would not be burned"},
      {"WordsBeyondOtpSizeInJson", word_record(0, {0x1234}) + word_record(0x0401, {0x0567}) + CONFIG_1K_POSITION_1 + END_RECORD,
       "--json", 3, {"\"reason_code\":\"words_beyond_otp_size\"", "\"words_not_burned_from\":1025"}, {}, "0x0401"},
      {"NoPositionOmitsBurnOffset", word_record(0x2000, {0x3FFF, 0x0000, 0x1F00}) + END_RECORD, "--lang en", 3,
       {"OTP KMODE Error\n", "otp_size: 1024\n"}, {"burn_offset"}, "select no burn position"},
      {"NoPositionOmitsBurnOffsetFromJson", word_record(0x2000, {0x3FFF, 0x0100, 0x0200}) + END_RECORD, "--json --lang en", 3,
       {"\"otp_size\":2048"}, {"burn_offset"}, "select no burn position"},
      // Shown as the configuration page shows it, and refused as every burn refuses it.
      {"NoConfigurationWordsAreRefused", word_record(0, {0x0123}) + END_RECORD, "--lang zh", 3,
       {image::NO_CONFIG_TEXT, "OTP_MODE:8K", "refused: no_config_words\n"}, {"ok\n"}, "没有配置字"},
      {"StartAddressIsNoProgram",
       word_record(0, {0x1234, 0x0567}) + hex_record(0x05, 0, {0, 0, 0xAB, 0xCD}) + CONFIG_1K_POSITION_1 + END_RECORD,
       "--words", 0, {"0000: 1234 0567 3fff"}, {}, nullptr},
      {"OutsideAddressIsReported",
       word_record(0, {0x0567}) + CONFIG_1K_POSITION_1 + image_test::upper_address(0x0001) + word_record(0, {0x1234}) + END_RECORD,
       "--words --lang zh", 0,
       {"HEX文件地址超出程序映像，已跳过! 第4行\n", "0000: 0567 3fff"}, {}, nullptr},
#ifndef _WIN32  // no endless special file in Windows' folders
      {"EndlessFileIsRefused", "", "--lang zh", 3, {"仿真文件不是普通文件，不能装入! /dev/zero\n", "failed: not_a_file\n"}, {},
       "vuv-image: /dev/zero: 不是普通文件"},
#endif
  };
}

// A vuv-image that reads an endless file must fail soon rather than fill the machine's memory
// (the address and thread sanitizers reserve more address space than any sensible limit).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* BOUNDS = "exec timeout 30 ";
#else
constexpr const char* BOUNDS = "ulimit -v 1000000; exec timeout 30 ";
#endif

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VuvImage : public ::testing::TestWithParam<ToolCase> {
protected:
  image_test::TempDir dir;
};

TEST_P(VuvImage, PrintsWhatADownloadWouldDo) {
  const ToolCase& c = GetParam();
  const std::string file = c.text.empty() ? "/dev/zero" : dir.file("p.hex", c.text);
  const std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
#ifdef _WIN32
  // No memory bound here: the endless file is POSIX's alone.
  test_support::ChildProcess child;
  std::vector<std::string> args = {file};
  std::istringstream options(c.options);
  for (std::string option; options >> option;) args.push_back(option);
  ASSERT_TRUE(child.start(VUV_IMAGE_PROGRAM, args, out, err));
  const std::optional<int> code = child.wait(30000);
  ASSERT_TRUE(code) << "vuv-image did not end";
  EXPECT_EQ(*code, c.exit_code);
#else
  const std::string command = std::string(BOUNDS) + VUV_IMAGE_PROGRAM + " '" + file + "' " + c.options + " >'" +
                              out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
#endif
  const std::string shown = slurp(out), warned = slurp(err);
  for (const std::string& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  for (const std::string& text : c.not_shown) EXPECT_EQ(shown.find(text), std::string::npos) << text << "\n" << shown;
  if (c.warning)
    EXPECT_NE(warned.find(c.warning), std::string::npos) << warned;
  else
    EXPECT_EQ(warned, "");
}

INSTANTIATE_TEST_SUITE_P(Files, VuvImage, ::testing::ValuesIn(tool_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
