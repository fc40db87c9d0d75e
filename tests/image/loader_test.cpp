/*
 * Loads small HEX texts, and a few paths that cannot be read as one, into a program image and
 * checks the status, the log lines, the image words and the decoded configuration. A table of
 * cases runs through one parameterised test; tests that need several loads, a pre-filled buffer or
 * the decoded values stand on their own. The fixture joins one buffer, one ProgramImage that
 * writes into it and one log. The words left behind tell how far a load came: 0xFFFF is erased and
 * unmasked, while 0x3FFF is an erased word that a successful load has masked to 14 bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <span>

#include <sys/stat.h>

#include "image/program_image.h"
#include "platform/clock.h"
#include "image_test_support.h"

namespace {

using image::ConfigItem;
using image::LoadStatus;
using image_test::END_RECORD;
using image_test::hex_record;
using image_test::upper_address;
using image_test::word_record;

// An expected image word. The index counts 16-bit words, so it is half the byte address used in
// the HEX records: byte 0x4000 is word 0x2000.
struct WordIs {
  size_t word;
  uint16_t value;
};

// One HEX text and what loading it must leave behind. The words are checked after failed loads
// too, and an empty list checks none.
struct LoaderCase {
  const char* name;
  std::string text;
  LoadStatus status;
  std::vector<std::string> log;  // after "Open File:..."
  std::vector<WordIs> words;     // of the image afterwards
};

std::vector<LoaderCase> loader_cases() {
  // A segment counts 16 bytes: 0x0100 is byte 0x1000, or word 0x0800, and moves word 3 to 0x0803.
  // Segment 0x0FFF plus address 0x000E is byte 0xFFFE, so 11 22 fill word 0x7FFF as 0x2211 and 33
  // 44 fall outside. A lone 0x12 at byte 0xFFFF is the high half of word 0x7FFF, whose low half
  // stays FF, giving 0x12FF. The lone byte at 0x4004 fills only half of word 0x2002, which
  // therefore still counts as missing.
  return {
      {"BinaryFileIsMalformed", std::string("\x02\x28\xFF\x3F", 4), LoadStatus::malformed, {"Error Hex file !!!!"}, {}},
      {"NoEndRecordIsMalformed", word_record(0, {0x1234}), LoadStatus::malformed, {"Error Hex file !!!!"},
       {{0, 0x1234}}},
      {"LinesAfterEndRecordAreNotRead", word_record(0, {0x1234}) + END_RECORD + "garbage\r\n" + word_record(1, {1}),
       LoadStatus::loaded, {}, {{0, 0x1234}, {1, 0x3FFF}}},
      {"EndRecordNeedsNoLineEnd", word_record(0, {0x0123}) + ":00000001FF", LoadStatus::loaded, {}, {{0, 0x0123}}},
      {"WrongChecksumIsUsedAndNamesItsLine",
       word_record(0, {0x0001}) + hex_record(0x00, 2, {0x02, 0x00}, "\r\n", 1) + END_RECORD, LoadStatus::loaded,
       {"HEX文件校验和错误! 第2行"}, {{0, 0x0001}, {1, 0x0002}}},
      {"OneByteAtLastAddressFits", hex_record(0x00, 0xFFFF, {0x12}) + END_RECORD, LoadStatus::loaded, {},
       {{0x7FFF, 0x12FF}}},
      {"TwoBytesAtLastAddressDoNotFit", word_record(0, {0x0AAA}) + hex_record(0x00, 0xFFFF, {0x12, 0x34}) + END_RECORD,
       LoadStatus::too_long, {"Error Hex file length !!!!"}, {{0, 0x0AAA}, {1, 0xFFFF}}},
      {"SegmentAddressRecordIsNoData", hex_record(0x02, 0, {0x00, 0x00}) + END_RECORD, LoadStatus::loaded, {},
       {{0, 0x3FFF}}},
      {"SegmentAddressMovesLaterData",
       hex_record(0x02, 0, {0x01, 0x00}) + word_record(3, {0x0333}) + hex_record(0x02, 0, {0x00, 0x00}) +
           word_record(4, {0x0444}) + END_RECORD,
       LoadStatus::loaded, {}, {{3, 0x3FFF}, {0x0803, 0x0333}, {4, 0x0444}}},
      {"StartAddressRecordsAreNoProgram",
       word_record(0, {0x1234, 0x0567}) + hex_record(0x05, 0, {0x00, 0x00, 0xAB, 0xCD}) +
           hex_record(0x03, 0, {0x12, 0x34, 0x56, 0x78}) + END_RECORD,
       LoadStatus::loaded, {}, {{0, 0x1234}, {1, 0x0567}}},
      {"UpperAddressOneIsReportedNotFolded",
       upper_address(0x0001) + word_record(3, {0x0333}) + upper_address(0x0000) + word_record(4, {0x0444}) +
           END_RECORD,
       LoadStatus::loaded, {"HEX文件地址超出程序映像，已跳过! 第2行"}, {{3, 0x3FFF}, {4, 0x0444}}},
      {"SegmentAddressPastTheImageIsReportedNotFolded",
       hex_record(0x02, 0, {0x10, 0x00}) + word_record(3, {0x0333}) + END_RECORD, LoadStatus::loaded,
       {"HEX文件地址超出程序映像，已跳过! 第2行"}, {{3, 0x3FFF}}},
      {"RecordAcrossTheImageEndKeepsItsInsideBytes",
       hex_record(0x02, 0, {0x0F, 0xFF}) + hex_record(0x00, 0x000E, {0x11, 0x22, 0x33, 0x44}) + END_RECORD,
       LoadStatus::loaded, {"HEX文件地址超出程序映像，已跳过! 第2行"}, {{0x7FFF, 0x2211}, {0, 0x3FFF}}},
      {"UnknownRecordTypeIsMalformed", hex_record(0x06, 0, {0x12, 0x34}) + END_RECORD, LoadStatus::malformed,
       {"Error Hex file !!!!"}, {{0, 0xFFFF}}},
      {"ShortSegmentAddressRecordIsMalformed", hex_record(0x02, 0, {0x10}) + END_RECORD, LoadStatus::malformed,
       {"Error Hex file !!!!"}, {}},
      {"UpperAddress20DropsDataUntilAnotherUpperAddress",
       upper_address(0x0020) + word_record(3, {0x0333}) + upper_address(0x0000) + word_record(4, {0x0444}) +
           END_RECORD,
       LoadStatus::loaded, {}, {{3, 0x3FFF}, {4, 0x0444}}},
      {"UpperAddress30DropsData", upper_address(0x0030) + word_record(3, {0x0333}) + END_RECORD, LoadStatus::loaded,
       {}, {{3, 0x3FFF}}},
      {"UpperAddressF0DropsData", upper_address(0x00F0) + word_record(3, {0x0333}) + END_RECORD, LoadStatus::loaded,
       {}, {{3, 0x3FFF}}},
      {"LongUpperAddressRecordUsesItsFirstTwoBytes",
       hex_record(0x04, 0, {0x00, 0x20, 0x55, 0x66}) + word_record(3, {0x0333}) + END_RECORD, LoadStatus::loaded, {},
       {{3, 0x3FFF}}},
      {"ShortUpperAddressRecordIsMalformed", hex_record(0x04, 0, {0x00}) + END_RECORD, LoadStatus::malformed,
       {"Error Hex file !!!!"}, {}},
      {"WordsAreMaskedTo14Bits", word_record(0, {0xFFFF, 0xC001}) + END_RECORD, LoadStatus::loaded, {},
       {{0, 0x3FFF}, {1, 0x0001}, {2, 0x3FFF}, {0x1FFF, 0x3FFF}, {0x7FFF, 0x3FFF}}},
      {"InformationBlockReplacesWhatTheFileWrites",
       word_record(0x2003, {0x0000, 0x0000}) + word_record(0x203F, {0x0000, 0x0123}) + END_RECORD,
       LoadStatus::loaded, {}, {{0x2003, 0x1832}, {0x2004, 0x3FFF}, {0x203F, 0x3FFF}, {0x2040, 0x0123}}},
      {"LfLineEnds", word_record(0, {1}, "\n") + word_record(1, {2}, "\n") + ":00000001FF\n", LoadStatus::loaded, {},
       {{0, 1}, {1, 2}}},
      {"LoneCrLineEnds", word_record(0, {1}, "\r") + word_record(1, {2}, "\r") + ":00000001FF\r", LoadStatus::loaded,
       {}, {{0, 1}, {1, 2}}},
      {"BlankLinesBetweenRecords", word_record(0, {1}, "\r\n\r\n") + word_record(1, {2}, "\n\n") + END_RECORD,
       LoadStatus::loaded, {}, {{0, 1}, {1, 2}}},
      {"ChecksumWarningCountsBlankLines",
       word_record(0, {1}, "\r\n\r\n") + hex_record(0x00, 2, {0x02, 0x00}, "\r\n", 0x10) + END_RECORD,
       LoadStatus::loaded, {"HEX文件校验和错误! 第3行"}, {{1, 2}}},
      {"RecordsWithoutLineEndAreMalformed", word_record(0, {1}, "") + END_RECORD, LoadStatus::malformed,
       {"Error Hex file !!!!"}, {}},
      {"NonHexDigitIsMalformed", ":02000000G1000D\r\n" + END_RECORD, LoadStatus::malformed, {"Error Hex file !!!!"},
       {{0, 0xFFFF}}},
      {"LowerCaseDigitsAreHex", ":02000000ab0152\r\n" + END_RECORD, LoadStatus::loaded, {}, {{0, 0x01AB}}},
      {"TextCutInsideARecordIsMalformed", ":0200000034", LoadStatus::malformed, {"Error Hex file !!!!"}, {}},
      {"MissingConfigurationWordsAreNamed", word_record(0x2000, {0x3FFF}) + hex_record(0x00, 0x4004, {0xFF}) + END_RECORD,
       LoadStatus::loaded, {"HEX文件缺少配置字 0x2001 0x2002，未写的位按1处理!"}, {}},
  };
}

// GoogleTest builds a new fixture for each test, so image, configuration and log start afresh, but
// several loads within one test share them.
class LoadTest : public ::testing::Test {
protected:
  // A fixed time of 10:00:00 for the code under test. It is declared first, so it is in place
  // before the other members are built and outlives them.
  platform::ScopedClock clock{[] { return 0u; }, [] { return platform::LocalTime{10, 0, 0}; }};
  image_test::TempDir dir;
  // Must stay above program, which is constructed from it. The tests read the loaded words here,
  // without going through program.
  image::ImageBuffer buffer;
  image::ProgramImage program{buffer};
  logging::TextLogPane log;
};

class Loader : public LoadTest, public ::testing::WithParamInterface<LoaderCase> {};

// The log without the warning for missing configuration words, which ConfigWarnings is about.
std::vector<std::string> without_config_warning(std::vector<std::string> messages) {
  // Removes only lines equal to the whole text. The warning that names single missing words
  // differs from it and stays, as the last table case expects.
  std::erase(messages, std::string(image::NO_CONFIG_TEXT));
  return messages;
}

TEST_P(Loader, Loads) {
  const LoaderCase& c = GetParam();
  std::string path = dir.file("program.hex", c.text);
  // A wrong status does not end the test, so a failing case also shows its log and words.
  EXPECT_EQ(program.load(path, log), c.status);
  std::vector<std::string> expected_log = {"Open File:" + path};
  expected_log.insert(expected_log.end(), c.log.begin(), c.log.end());
  EXPECT_EQ(without_config_warning(image_test::log_messages(log)), expected_log);
  for (const WordIs& w : c.words) EXPECT_EQ(buffer.word(w.word), w.value) << "word " << w.word;
}

INSTANTIATE_TEST_SUITE_P(Cases, Loader, ::testing::ValuesIn(loader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadTest, EmptyPathTouchesNothing) {
  // Every word becomes 0x5A5A, a value neither erasing nor masking would produce, so an untouched
  // image can be told from an erased one.
  buffer.fill(0x5A);
  EXPECT_EQ(program.load("", log), LoadStatus::no_path);
  EXPECT_EQ(image::load_result(LoadStatus::no_path), 1);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(buffer.word(0x1234), 0x5A5A);
}

TEST_F(LoadTest, MissingFileLeavesImageErased) {
  // Zeros first, so that the 0xFFFF found below can only come from the load, which erases the
  // image even when the file does not open.
  buffer.fill(0x00);
  std::string path = (dir.path() / "missing.hex").string();
  EXPECT_EQ(program.load(path, log), LoadStatus::open_failed);
  EXPECT_EQ(image_test::log_messages(log), std::vector<std::string>{"File Open Fail " + path});
  // ASSERT stops at the first wrong word instead of reporting each word of the image.
  for (size_t w = 0; w < image::IMAGE_WORDS; ++w) ASSERT_EQ(buffer.word(w), 0xFFFF) << w;
}

TEST_F(LoadTest, FolderCannotBeOpened) {
  // A folder counts as open_failed, unlike the pipe further down, which gets not_a_file.
  EXPECT_EQ(program.load(dir.path().string(), log), LoadStatus::open_failed);
}

TEST_F(LoadTest, ConfigurationWordsBuildTheInformationBlock) {
  // The third word has bit 4 clear. The load sets it, 0x3FEF | 0x10 = 0x3FFF, which is why
  // config_words() differs from the file.
  std::string path = dir.file("c.hex", word_record(0x2000, {0x3FFF, 0x3FFF, 0x3FEF}) + END_RECORD);
  ASSERT_EQ(program.load(path, log), LoadStatus::loaded);
  EXPECT_EQ(program.config_words(), (image::ConfigWords{0x3FFF, 0x3FFF, 0x3FFF}));
  EXPECT_EQ(program.info_block()[15], 0x000A);
  // The block starts at word 0x2000, so its entry 15 is word 0x200F. Since it covers the
  // configuration words, they can be read back only through config_words().
  EXPECT_EQ(buffer.word(0x200F), 0x000A);
  EXPECT_EQ(buffer.word(0x2000), 0x2C41) << "the block's fixed words replace the configuration words";
  EXPECT_EQ(buffer.word(0x2006), 0x3FFF);
}

TEST_F(LoadTest, ConfigurationWordsKeepTheirUpperBitsForTheDecoding) {
  // Bit 14 of word 2 goes into the position code; the block gets the words masked.
  std::string path = dir.file("c.hex", word_record(0x2000, {0x3FFF, 0x0000, 0x5F00}) + END_RECORD);
  ASSERT_EQ(program.load(path, log), LoadStatus::loaded);
  // 0x5F00 with bit 4 set is 0x5F10, and masking that to 14 bits gives the 0x1F10 in the block.
  // Decoding the masked word would see code 0x1F instead of 0x5F.
  EXPECT_EQ(program.config_words(), (image::ConfigWords{0x3FFF, 0x0000, 0x5F10}));
  EXPECT_EQ(program.info_block()[8], 0x1F10);
  EXPECT_EQ(*program.config().label(ConfigItem::otp_kmod), "OTP_KMOD:1") << "code 0x5F, 1K";
  EXPECT_EQ(*program.config().label(ConfigItem::crypten), "CRYPTEN:1") << "the load sets the bit the file left clear";
  EXPECT_EQ(program.burn_offset(), 0x0400);
  EXPECT_EQ(program.otp_size(), 1024);
}

TEST_F(LoadTest, FailedLoadKeepsConfigurationAndLeavesRecordsUnmasked) {
  ASSERT_EQ(program.load(dir.file("a.hex", word_record(0x2000, {0x3FFF, 0x0100, 0x0000}) + END_RECORD), log),
            LoadStatus::loaded);
  // Copies taken before the second load, so the comparisons below are with the state the good file
  // left.
  image::ConfigWords words = program.config_words();
  image::InfoBlock block = program.info_block();
  image::ConfigView view = program.config();

  // The records before ":zz" are well formed, so the load fails only after it has passed the new
  // configuration words.
  EXPECT_EQ(program.load(dir.file("b.hex", word_record(0x2000, {0xFFFF, 0xFFFF, 0xFFFF}) + ":zz"), log),
            LoadStatus::malformed);
  EXPECT_EQ(program.config_words(), words);
  EXPECT_EQ(program.info_block(), block);
  EXPECT_EQ(program.config().labels, view.labels);
  EXPECT_EQ(program.burn_offset(), view.burn_offset);
  // The first load left the block's fixed word here. 0xFFFF shows that the image was erased again
  // and that neither the mask nor a new block was applied.
  EXPECT_EQ(buffer.word(0x2000), 0xFFFF);
}

TEST_F(LoadTest, PositionErrorIsLoggedAfterTheRecordsAndKeepsThePosition) {
  ASSERT_EQ(program.load(dir.file("a.hex", word_record(0x2000, {0x3FFF, 0x0100, 0x0000}) + END_RECORD), log),
            LoadStatus::loaded);
  // Position 3 of a 2K part starts at 3 * 0x0800 = 0x1800.
  EXPECT_EQ(program.burn_offset(), 0x1800) << "2K, code 0: position 3";
  // 2K, code 2: no position.
  std::string bad = dir.file("b.hex", hex_record(0x00, 0x4000, {0xFF, 0x3F, 0x00, 0x01, 0x00, 0x02}, "\r\n", 1) +
                                          END_RECORD);
  ASSERT_EQ(program.load(bad, log), LoadStatus::loaded);
  std::vector<std::string> messages = image_test::log_messages(log);
  // Both loads write to the same log: one line from the first, then three from the second. ASSERT
  // also guards the indexes below.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "Open File:" + bad);
  EXPECT_EQ(messages[2], "HEX文件校验和错误! 第1行");
  EXPECT_EQ(messages[3], "OTP KMODE Error!");
  EXPECT_EQ(*program.config().label(ConfigItem::otp_kmod), "OTP_KMOD:3");
  EXPECT_EQ(program.burn_offset(), 0x1800);
  // burn_offset() alone cannot show that the position is stale, so a caller has to ask
  // burn_position_known() as well.
  EXPECT_FALSE(program.burn_position_known());
}

// Only records that reach words 0x2000 to 0x2002 count. Byte 0x400E is word 0x2007, and the zeros
// after upper address 0x0030 are dropped before they reach the image.
TEST_F(LoadTest, FileWithoutConfigurationWordsIsWarnedOf) {
  struct {
    const char* name;
    std::string text;
    bool warned;
  } cases[] = {
      {"all three", word_record(0x2000, {0x3FFF, 0x3FFF, 0x3FFF}) + END_RECORD, false},
      {"none", word_record(0, {0x0001}) + END_RECORD, true},
      {"at the configuration word of another family", hex_record(0x00, 0x400E, {0x3A, 0x3F}) + END_RECORD, true},
      {"in a dropped area", upper_address(0x0030) + word_record(0x2000, {0, 0, 0}) + END_RECORD, true},
  };
  for (const auto& c : cases) {
    // A new pane for each case keeps the counts per file. program is shared, so the later cases
    // also show that configuration words from an earlier file do not silence the warning.
    logging::TextLogPane pane;
    ASSERT_EQ(program.load(dir.file("c.hex", c.text), pane), LoadStatus::loaded) << c.name;
    std::vector<std::string> messages = image_test::log_messages(pane);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), image::NO_CONFIG_TEXT), c.warned ? 1 : 0) << c.name;
    // The "Open File:" line plus at most the one warning; the dropped area adds no line of its
    // own.
    EXPECT_EQ(messages.size(), c.warned ? 2u : 1u) << c.name;
  }
}

TEST_F(LoadTest, BurnPositionIsKnownOnlyForTheFileNowLoaded) {
  const std::string position_1 = dir.file("a.hex", word_record(0x2000, {0x3FFF, 0x2000, 0x1F00}) + END_RECORD);
  const std::string no_position = dir.file("b.hex", word_record(0x2000, {0x3FFF, 0x0000, 0x1F00}) + END_RECORD);
  // The same words as position_1 but without an end record, so the load fails although its
  // configuration would select a position.
  const std::string broken = dir.file("c.hex", word_record(0x2000, {0x3FFF, 0x2000, 0x1F00}));
  EXPECT_FALSE(program.burn_position_known()) << "before any load";
  ASSERT_EQ(program.load(position_1, log), LoadStatus::loaded);
  EXPECT_TRUE(program.burn_position_known());
  ASSERT_EQ(program.load(no_position, log), LoadStatus::loaded);
  EXPECT_FALSE(program.burn_position_known()) << "\"OTP KMODE Error\" leaves the earlier burn_offset";
  EXPECT_EQ(program.burn_offset(), 0x0400);
  // Makes the position known again, so that the false after the next load is that load's own
  // doing. The same is done before the missing file.
  ASSERT_EQ(program.load(position_1, log), LoadStatus::loaded);
  ASSERT_EQ(program.load(broken, log), LoadStatus::malformed);
  EXPECT_FALSE(program.burn_position_known());
  ASSERT_EQ(program.load(position_1, log), LoadStatus::loaded);
  ASSERT_EQ(program.load((dir.path() / "missing.hex").string(), log), LoadStatus::open_failed);
  EXPECT_FALSE(program.burn_position_known());
}

TEST_F(LoadTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  const std::string fifo = (dir.path() / "fifo.hex").string();
#ifndef _WIN32  // Windows has no FIFOs in its folders
  // Nothing has the pipe open for writing, so a plain blocking open for reading would wait without
  // end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const std::string at_limit = dir.file("at_limit.hex", "");
  // Growing the file fills it with zero bytes, which are no HEX records. At the limit it passes
  // the size check and fails as malformed; one byte more is refused as too_large.
  std::filesystem::resize_file(at_limit, image::MAX_EMULATION_FILE_BYTES);
  const std::string too_large = dir.file("too_large.hex", "");
  std::filesystem::resize_file(too_large, image::MAX_EMULATION_FILE_BYTES + 1);
  struct {
    std::string path;
    LoadStatus status;
    std::string line;
  } cases[] = {
#ifndef _WIN32
      {fifo, LoadStatus::not_a_file, "仿真文件不是普通文件，不能装入! " + fifo},
#endif
      {too_large, LoadStatus::too_large, "仿真文件超过4194304字节，不能装入! " + too_large},
      {at_limit, LoadStatus::malformed, "Error Hex file !!!!"},
  };
  for (const auto& c : cases) {
    logging::TextLogPane pane;
    // Zeros show that the load erases the image for refused files too: word 0x1000 must read
    // 0xFFFF afterwards.
    buffer.fill(0);
    // A load that blocks on the pipe is released by opening its other end, and fails the case.
    // (An endless device is left to the vuv-image test, where a memory limit stops it.)
    auto load = std::async(std::launch::async, [&] { return program.load(c.path, pane); });
    // The load runs on its own thread so that the wait can time out. Without the release below,
    // get() and the destructor of the future would both wait for a blocked load forever.
    if (load.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      ADD_FAILURE() << c.path << " blocked the load";
      std::ofstream release(c.path);
    }
    EXPECT_EQ(load.get(), c.status) << c.path;
    // Only the last line is compared, since the malformed file also has its "Open File:" line
    // before the error.
    EXPECT_EQ(image_test::log_messages(pane).back(), c.line);
    EXPECT_EQ(buffer.word(0x1000), 0xFFFF) << c.path;
  }
}

TEST_F(LoadTest, ManyChecksumWarningsShareOneLineAfterTheFirstTen) {
  std::string text;
  // Word w sits at byte address 2 * w, so the 25 records fill words 0 to 24, each with a checksum
  // that is one too high.
  for (uint16_t w = 0; w < 25; ++w) text += hex_record(0x00, uint16_t(2 * w), {0x00, 0x00}, "\r\n", 1);
  text += END_RECORD;
  // load_hex takes the bytes directly, so no "Open File:" line comes first and messages[0] is
  // already the first warning.
  ASSERT_EQ(program.load_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), log),
            LoadStatus::loaded);
  std::vector<std::string> messages = without_config_warning(image_test::log_messages(log));
  ASSERT_EQ(messages.size(), 11u);
  EXPECT_EQ(messages[9], "HEX文件校验和错误! 第10行");
  // Ten warnings name their lines and the eleventh message counts the rest: 25 - 10 = 15.
  EXPECT_EQ(messages[10], "HEX文件校验和错误! 另有15行");
}

}  // namespace
