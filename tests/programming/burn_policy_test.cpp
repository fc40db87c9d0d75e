// The one rule every front end burns by: each refusal from a file as a toolchain or a careless
// hand would write it, and the files that may burn.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../image/image_test_support.h"
#include "i18n/i18n.h"
#include "programming/burn_policy.h"

namespace {

using image_test::END_RECORD;
using image_test::hex_record;
using image_test::word_record;
using programming::ErasedConfig;
using programming::WordsBeyond;
using programming::Refusal;

// Three words with content, so that a case built on it is not refused for having nothing to burn.
const std::string PROGRAM = word_record(0, {0x3000, 0x0085, 0x2800});
// The three land at words 0x2000, 0x2001 and 0x2002. Bits 8 to 10 of w1 hold the OTP mode: 0x38FF
// gives 0 (1K), 0x19FF gives 1 (2K), 0x3BFF gives 3 (4K) and 0x3FFF gives 7 (8K), while 0x3AFF and
// 0x3EFF give 2 and 6, which are refused. The upper byte of w2 selects the position.
std::string config(uint16_t w0, uint16_t w1, uint16_t w2) { return word_record(0x2000, {w0, w1, w2}); }
const std::string K1_POSITION_1 = config(0x3FFF, 0x38FF, 0x1FFF);
const std::string K4_POSITION_1 = config(0x3FFF, 0x3BFF, 0x3EFF);

// One file and the verdict it should get. erased and beyond stand for what the user has agreed to:
// burning without configuration words, and burning although some words lie past the mode's size.
struct Case {
  // Also becomes the test's name, so it may hold letters and digits only, without spaces.
  const char* name;
  std::string hex;
  ErasedConfig erased;
  Refusal expected;
  // Left empty where the file may burn, as the verdict then has no line.
  const char* in_line;  // a fragment the English line names
  WordsBeyond beyond = WordsBeyond::refuse;
};

// Verdict lines are compared in English; the language is shared by the process and goes back to
// Chinese after each case.
class BurnPolicyTest : public testing::TestWithParam<Case> {
protected:
  void SetUp() override { i18n::set_language(i18n::Language::English); }
  void TearDown() override { i18n::set_language(i18n::Language::Chinese); }
};

TEST_P(BurnPolicyTest, JudgesTheFileBeforeAnythingIsSent) {
  const Case& c = GetParam();
  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  logging::TextLogPane log;
  const std::string& text = c.hex;
  // The text is loaded from memory, and the status is passed on without being asserted: a file
  // that does not load is a case for the rule to judge, not a failure of the test.
  const image::LoadStatus status =
      program.load_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, log);
  const programming::Verdict verdict = programming::judge_file(program, status, "prog.hex", c.erased, c.beyond);
  EXPECT_EQ(verdict.refusal, c.expected) << programming::refusal_code(verdict.refusal) << ": " << verdict.line;
  // burnable must agree with the refusal in both directions, so a front end may ask either.
  EXPECT_EQ(verdict.burnable(), c.expected == Refusal::none);
  if (c.expected == Refusal::none) {
    EXPECT_TRUE(verdict.line.empty()) << verdict.line;
  } else {
    EXPECT_NE(verdict.line.find("prog.hex"), std::string::npos) << verdict.line;
    EXPECT_NE(verdict.line.find(c.in_line), std::string::npos) << verdict.line;
    // The line goes into a log as it is, so each refusal has to fit one line and name its file.
    EXPECT_EQ(verdict.line.find('\n'), std::string::npos) << "one line: " << verdict.line;
  }
}

// The edges of the size: 1K burns words 0x0000 to 0x03FF, so 0x0400 is the first beyond. In
// LastWordOf1KIsBurned word 0x0400 is present but holds 0x3FFF, the erased value, and does not
// count. Accepting one thing does not accept another: with ErasedConfig::accept a partial set of
// configuration words is still refused, and with WordsBeyond::accept a file whose burned range is
// empty still is. A file without configuration words reads as erased, which is 8K mode.
INSTANTIATE_TEST_SUITE_P(
    Files, BurnPolicyTest,
    testing::Values(
        Case{"OnePositionOf1K", PROGRAM + config(0x3FFF, 0x38FF, 0x1FFF) + END_RECORD, ErasedConfig::refuse, Refusal::none, ""},
        Case{"WholeChip8K", PROGRAM + config(0x3FFF, 0x3FFF, 0x3FFF) + END_RECORD, ErasedConfig::refuse, Refusal::none, ""},
        Case{"Malformed", PROGRAM + ":0400000" + END_RECORD, ErasedConfig::refuse, Refusal::file_not_loaded, "does not load"},
        Case{"RecordChecksumWrong",
             hex_record(0, 0, {0x00, 0x30}, "\r\n", 1) + config(0x3FFF, 0x3FFF, 0x3FFF) + END_RECORD, ErasedConfig::refuse,
             Refusal::bad_checksum, "prog.hex:1: wrong record checksum"},
        Case{"NoConfigurationWords", PROGRAM + END_RECORD, ErasedConfig::refuse, Refusal::no_config_words,
             "every configuration bit erased"},
        Case{"NoConfigurationWordsChosenKnowingly", PROGRAM + END_RECORD, ErasedConfig::accept, Refusal::none, ""},
        // gpasm's __CONFIG for the family's other chips lands at word 0x2007.
        Case{"ConfigurationWordAt2007Only", PROGRAM + word_record(0x2007, {0x3F3A}) + END_RECORD, ErasedConfig::accept,
             Refusal::config_at_2007, "0x2007"},
        Case{"OneConfigurationWordMissing", PROGRAM + word_record(0x2000, {0x3FFF, 0x3FFF}) + END_RECORD, ErasedConfig::accept,
             Refusal::partial_config_words, "0x2002"},
        // Bit 14 of word 2 would pick position 0 here, and position code 0x3F on the chip.
        Case{"BitAbove13", PROGRAM + config(0x3FFF, 0x38FF, 0x7F00) + END_RECORD, ErasedConfig::refuse,
             Refusal::config_high_bits, "0x2002 = 0x7F10"},
        Case{"OtpMode2", PROGRAM + config(0x3FFF, 0x3AFF, 0x3FFF) + END_RECORD, ErasedConfig::refuse,
             Refusal::mode_unfinishable, "OTP_MODE 2"},
        Case{"OtpMode6", PROGRAM + config(0x3FFF, 0x3EFF, 0x3FFF) + END_RECORD, ErasedConfig::refuse,
             Refusal::mode_unfinishable, "OTP_MODE 6"},
        // 2K with code 2: no position of the table.
        Case{"NoPosition", PROGRAM + config(0x3FFF, 0x19FF, 0x02FF) + END_RECORD, ErasedConfig::refuse, Refusal::no_position,
             "no burn position"},
        // The download sends the first otp_size words from word 0 whatever the position: code
        // assembled where it lands in the chip (ORG 0x1000 for 4K position 1) sends erased words.
        Case{"CodeAtItsPositionInTheChip", word_record(0x1000, {0x3000, 0x0085}) + K4_POSITION_1 + END_RECORD,
             ErasedConfig::refuse, Refusal::nothing_to_burn, "nothing to burn", WordsBeyond::accept},
        Case{"ConfigurationWordsOnly", K4_POSITION_1 + END_RECORD, ErasedConfig::refuse, Refusal::nothing_to_burn,
             "0x0000-0x0FFF"},
        // Neither program nor configuration: refused before anybody is asked about the latter.
        Case{"EndRecordOnly", END_RECORD, ErasedConfig::accept, Refusal::nothing_to_burn, "8K mode"},
        // The download keeps 14 bits: 0xFFFF goes out as an erased word.
        Case{"OnlyWordsThatGoOutErased", word_record(0, {0xFFFF, 0x7FFF}) + K1_POSITION_1 + END_RECORD, ErasedConfig::refuse,
             Refusal::nothing_to_burn, "nothing to burn"},
        Case{"WordBeyond1K", PROGRAM + word_record(0x0400, {0x0008}) + K1_POSITION_1 + END_RECORD, ErasedConfig::refuse,
             Refusal::words_beyond_otp_size, "from 0x0400 on"},
        Case{"WordBeyondAcceptedKnowingly", PROGRAM + word_record(0x0400, {0x0008}) + K1_POSITION_1 + END_RECORD,
             ErasedConfig::refuse, Refusal::none, "", WordsBeyond::accept},
        Case{"LastWordOf1KIsBurned", PROGRAM + word_record(0x03FF, {0x0008, 0x3FFF}) + K1_POSITION_1 + END_RECORD,
             ErasedConfig::refuse, Refusal::none, ""},
        Case{"LastProgramWordOf8KIsBurned", word_record(0x1FFF, {0x0008}) + config(0x3FFF, 0x3FFF, 0x3FFF) + END_RECORD,
             ErasedConfig::refuse, Refusal::none, ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(BurnPolicy, EveryRefusalHasItsOwnStableCode) {
  // Written out by hand, as C++ cannot list an enum's values: a new Refusal has to be added here
  // to be covered. position_used appears in none of the file cases above, so this is where its
  // code is checked.
  const Refusal all[] = {Refusal::none,           Refusal::file_not_loaded,      Refusal::bad_checksum,
                         Refusal::no_config_words, Refusal::config_at_2007,       Refusal::partial_config_words,
                         Refusal::config_high_bits, Refusal::mode_unfinishable,   Refusal::no_position,
                         Refusal::position_used,   Refusal::nothing_to_burn,      Refusal::words_beyond_otp_size};
  std::vector<std::string> codes;
  for (Refusal r : all) {
    const std::string code = programming::refusal_code(r);
    // Counted before the code is added, so a failure names the second refusal to use the same
    // code.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), code), 0) << code;
    codes.push_back(code);
  }
}

}  // namespace

namespace {

// A file without configuration words, or with words its mode does not burn: only the user at
// the window can choose to burn it.
TEST(BurnJob, OnlyTheButtonMayAcceptWhatItIsAskedAbout) {
  // asked is the refusal that a requester who cannot be asked should get.
  struct Row {
    std::string text;
    Refusal asked;
  };
  // The second file has word 0x0400 set in 1K mode, one past the last word burned, 0x03FF.
  const Row files[] = {{PROGRAM + END_RECORD, Refusal::no_config_words},
                       {PROGRAM + word_record(0x0400, {0x0008}) + K1_POSITION_1 + END_RECORD, Refusal::words_beyond_otp_size}};
  for (const Row& file : files) {
    auto buffer = std::make_unique<image::ImageBuffer>();
    image::ProgramImage program(*buffer);
    logging::TextLogPane log;
    const image::LoadStatus status =
        program.load_hex({reinterpret_cast<const uint8_t*>(file.text.data()), file.text.size()}, log);
    // The same loaded program is judged for all three requesters, so a difference in the verdict
    // can only come from the requester.
    for (programming::Requester requester :
         {programming::Requester::user, programming::Requester::debugger, programming::Requester::batch}) {
      programming::BurnJob job;
      job.file.path = "prog.hex";
      job.requester = requester;
      // Both accepts are passed every time. For the user they lift the refusal; for the debugger
      // and the batch they must have no effect, so the refusal stands as if nothing had been
      // accepted.
      EXPECT_EQ(programming::judge_job(job, program, status, ErasedConfig::accept, WordsBeyond::accept).refusal,
                requester == programming::Requester::user ? Refusal::none : file.asked)
          << programming::requester_name(requester) << " " << programming::refusal_code(file.asked);
    }
  }
}

// The start line names the file as loaded and the requester; a debugger's 8K burn says that the
// upper half was never compared with what the debugger wrote.
TEST(BurnJob, StartLineNamesTheRequesterAndTheUncheckedHalf) {
  i18n::set_language(i18n::Language::English);
  struct Row {
    programming::Requester requester;
    uint16_t otp_size;
    const char* by;
    bool unchecked;
  };
  // Only the first row expects the note: it takes a debugger and an 8K burn together. The second
  // has the debugger without 8K, the third 8K without the debugger.
  const Row rows[] = {{programming::Requester::debugger, 8192, "requested by: debugger", true},
                      {programming::Requester::debugger, 4096, "requested by: debugger", false},
                      {programming::Requester::user, 8192, "requested by: button", false},
                      {programming::Requester::batch, 1024, "requested by: batch", false}};
  for (const Row& row : rows) {
    programming::BurnJob job;
    // Path, size in bytes and modification time in seconds since the Unix epoch; the line shows
    // the time in UTC, so the result does not depend on the machine's time zone.
    job.file = {"/tmp/prog.hex", 1234, 1'765'760'770};  // 2025-12-15 01:06:10 UTC
    job.otp_size = row.otp_size;
    // 1K at offset 1024 is position 1; the larger modes burn from position 0.
    job.burn_offset = row.otp_size == 1024 ? 1024 : 0;
    job.cksum = 0xBEEF;
    job.requester = row.requester;
    const std::string line = programming::burn_start_line(job);
    EXPECT_NE(line.find("/tmp/prog.hex (1234 bytes, modified 2025-12-15 01:06:10 UTC)"), std::string::npos) << line;
    EXPECT_NE(line.find(row.by), std::string::npos) << line;
    EXPECT_NE(line.find("CKSUM: 0xbeef"), std::string::npos) << line;
    // Compares two truths, so a note that appears where it should not fails as well as one that is
    // missing.
    EXPECT_EQ(line.find("unchecked") != std::string::npos, row.unchecked) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // A default job has no modification time, and the line has to say so instead of printing a date.
  EXPECT_NE(programming::burn_start_line({}).find("unknown time"), std::string::npos);
  // This test has no fixture to restore the language. The checks above are EXPECTs, which do not
  // leave the function, so this line is reached even when one fails.
  i18n::set_language(i18n::Language::Chinese);
}

}  // namespace
