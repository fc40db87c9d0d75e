// Serial numbers: the words each format, encoding and order writes, the end of the numbers, what
// a job may not name, list files, and a program that reads its number back.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/pic_core.h"
#include "i18n/i18n.h"
#include "image/download_buffer.h"
#include "image/image_buffer.h"
#include "image/program_image.h"
#include "log/log_pane.h"
#include "production/serial.h"

namespace {

using namespace production;

// Start and step default to 1, so a caller that tests only the layout of the words can leave them
// out. The same settings serve list tests, which take their format and width from here.
Serialization counter(SerialFormat format, unsigned width, SerialEncoding encoding, ByteOrder order,
                   std::vector<uint16_t> words, uint64_t start = 1, uint64_t step = 1) {
  Serialization s;
  s.source = SerialSource::counter;
  s.format = format;
  s.width = width;
  s.encoding = encoding;
  s.order = order;
  s.words = std::move(words);
  s.start = start;
  s.step = step;
  return s;
}

// For tests that compare message texts. The language is shared by the whole process, so each test
// sets it and puts Chinese back afterwards.
class English : public ::testing::Test {
protected:
  void SetUp() override { i18n::set_language(i18n::Language::English); }
  void TearDown() override { i18n::set_language(i18n::Language::Chinese); }
};

struct Written {
  const char* name;
  Serialization serialization;
  uint64_t index;
  const char* text;
  std::vector<uint16_t> values;  // in the order of serialization.words
};

TEST(SerialFor, WritesEachFormatEncodingAndOrder) {
  using F = SerialFormat;
  using E = SerialEncoding;
  using O = ByteOrder;
  // Worked values: 1000 is 0x0003E8, so bytes 00, 03, E8 go into the low half of three RETLW words
  // (0x3400 plus the byte). 20000000 is 0x1312D00: its low 14 bits are 0x2D00 and the rest is
  // 0x04C4. The third BCD step is 123450 + 3 * 2 = 123456, and the last counter gives 10 + 3 * 5 =
  // 25, which is 0x19.
  const Written cases[] = {
      {"decimal in RETLW bytes, most significant first", counter(F::decimal, 5, E::retlw, O::big, {0x10, 0x11, 0x12}, 1000), 0,
       "01000", {0x3400, 0x3403, 0x34E8}},
      {"hexadecimal, least significant first", counter(F::hexadecimal, 4, E::retlw, O::little, {0x20, 0x21}, 0xBEEF), 0, "BEEF",
       {0x34EF, 0x34BE}},
      {"BCD in RETLW: two digits a byte", counter(F::bcd, 6, E::retlw, O::big, {0x30, 0x31, 0x32}, 123450, 2), 3, "123456",
       {0x3412, 0x3434, 0x3456}},
      {"BCD in raw words: three digits a word", counter(F::bcd, 6, E::raw, O::big, {0x40, 0x41}, 123456), 0, "123456",
       {0x0123, 0x0456}},
      {"binary in raw 14-bit words, little first", counter(F::decimal, 8, E::raw, O::little, {0x50, 0x51}, 20000000), 0,
       "20000000", {0x2D00, 0x04C4}},
      {"counter: start plus index times step", counter(F::decimal, 2, E::retlw, O::big, {0x60}, 10, 5), 3, "25", {0x3419}},
  };
  for (const Written& c : cases) {
    SCOPED_TRACE(c.name);
    const SerialNumber n = serial_for(c.serialization, c.index);
    ASSERT_TRUE(n.ok()) << n.error;
    EXPECT_EQ(n.text, c.text);
    // Fatal, because the loop below indexes n.words by the expected count.
    ASSERT_EQ(n.words.size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      // The byte order moves the values, not the addresses: little first puts 0xEF of 0xBEEF at
      // 0x20, the first word named.
      EXPECT_EQ(n.words[i].address, c.serialization.words[i]);
      EXPECT_EQ(n.words[i].value, c.values[i]) << "word " << i;
    }
  }
}

TEST_F(English, NumbersRunOutAtTheWidthAndTheListsEnd) {
  // Gives 95, 97, 99; index 3 would be 101, which needs a third digit.
  const Serialization c = counter(SerialFormat::decimal, 2, SerialEncoding::retlw, ByteOrder::big, {0x10}, 95, 2);
  EXPECT_EQ(serial_for(c, 2).text, "99");
  EXPECT_NE(serial_for(c, 3).error.find("Serial numbers exhausted"), std::string::npos);
  // In 64 bits the product would wrap to -2 and the sum to 93, a number that fits two digits and
  // would pass for a good one.
  EXPECT_FALSE(serial_for(c, ~uint64_t(0)).ok());  // no wrap-around of index times step

  // The copy keeps start 95 and step 2, which a list does not use: the index picks the entry
  // directly, so index 1 is 3, padded to 03, and index 2 is past the end.
  Serialization list = c;
  list.source = SerialSource::list;
  list.list = {7, 3};
  EXPECT_EQ(serial_for(list, 1).text, "03");
  EXPECT_NE(serial_for(list, 2).error.find("Serial numbers exhausted"), std::string::npos);
}

TEST_F(English, RefusesWordsAJobMayNotName) {
  auto image = std::make_unique<image::ImageBuffer>();
  // Starts from an erased image, so the words set below are the only ones with content.
  image->fill(0xFF);
  for (uint16_t w = 0x10; w < 0x14; ++w) image->set_word(w, 0x3400);  // a RETLW table
  image->set_word(0x14, 0x2809);                                       // goto 9
  using F = SerialFormat;
  // Six decimal digits go up to 999999 = 0xF423F, which takes three bytes and so three RETLW
  // words; two are refused below even for a first number as small as 1.
  const auto retlw = [](std::vector<uint16_t> words, unsigned width = 6, uint64_t start = 1) {
    return counter(F::decimal, width, SerialEncoding::retlw, ByteOrder::big, std::move(words), start);
  };
  Serialization zero_step = retlw({0x10, 0x11, 0x12});
  zero_step.step = 0;
  // Each refused row breaks one rule and keeps the others. With an otp_size of 0x12 the last
  // usable word is 0x11, so 0x12 is the first one outside; 1000000 is the first number too long
  // for six digits; and 20 decimal digits can exceed what uint64_t holds.
  const struct {
    Serialization serialization;
    uint16_t otp_size;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {retlw({0x10, 0x11, 0x12}), 4096, ""},
      {counter(F::decimal, 6, SerialEncoding::raw, ByteOrder::big, {0x14, 0x15}), 4096, ""},  // raw words replace anything
      {retlw({0x10, 0x11, 0x12}), 0x12, "lies outside the job's program area (0x0000-0x0011)"},
      {retlw({0x10, 0x11, 0x10}), 4096, "0x0010 is named twice"},
      {retlw({0x10, 0x11}), 4096, "needs 3 program words; the job names 2"},
      {retlw({0x12, 0x13, 0x14}), 4096, "0x0014 is no RETLW in the file (0x2809)"},
      {retlw({0x10, 0x11, 0x12}, 6, 1000000), 4096, "first serial number 1000000 does not fit its width of 6"},
      {zero_step, 4096, "step cannot be 0"},
      {retlw({0x10, 0x11, 0x12}, 20), 4096, "width of 20 digits is invalid"},
      {retlw({}), 4096, "names no program words"},
  };
  for (const auto& c : cases) {
    const std::string refusal = check_serial(c.serialization, c.otp_size, *image);
    // An accepted row needs its own comparison: find on an empty fragment succeeds for any text
    // and would let a refusal through.
    if (*c.refusal == 0)
      EXPECT_EQ(refusal, "");
    else
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
}

TEST_F(English, ListFilesNameTheLineOfAFault) {
  const Serialization hex = counter(SerialFormat::hexadecimal, 4, SerialEncoding::retlw, ByteOrder::big, {0x10, 0x11});
  std::vector<uint64_t> numbers;
  std::string error;
  // Accepts both kinds of line end, blank lines, surrounding blanks, either case and numbers
  // shorter than the width.
  ASSERT_TRUE(parse_serial_list("00ff\r\n\r\n  BEEF \n1\n", "s.txt", hex, &numbers, &error)) << error;
  EXPECT_EQ(numbers, (std::vector<uint64_t>{0xFF, 0xBEEF, 1}));

  const struct {
    const char* text;
    const char* error;
  } faults[] = {
      {"1\n2\n0x3\n", "s.txt:3: not a valid serial number: 0x3"},
      {"1\n\n12345\n", "s.txt:3: serial number 12345 does not fit its width of 4"},
      {"1\nff\n2\nFF\n", "s.txt:4: serial number FF repeats line 2"},
      {"1\n99999999999999999999999\n", "s.txt:2: not a valid serial number"},
      {"\n \n", "s.txt: the serial number list holds no number"},
  };
  for (const auto& f : faults) {
    EXPECT_FALSE(parse_serial_list(f.text, "s.txt", hex, &numbers, &error)) << f.text;
    EXPECT_NE(error.find(f.error), std::string::npos) << error;
  }
}

// A file as the window loads it.
std::unique_ptr<image::ImageBuffer> loaded(const char* hex) {
  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  logging::TextLogPane pane;
  // EXPECT and not ASSERT, as a fatal assertion needs a function that returns void. The program is
  // local and ends here; the buffer it filled is handed to the caller.
  EXPECT_EQ(program.load(hex, pane), image::LoadStatus::loaded) << hex;
  return buffer;
}

TEST(ApplySerial, TheProgramReadsItsNumberAndTheChecksumIsTheAssembledOnes) {
#ifndef VUV_SERIAL_HEX
  GTEST_SKIP() << "gpasm was not found when the tests were built";
#else
  const auto file = loaded(VUV_SERIAL_HEX);
  // A copy to compare with afterwards: apply_serial must put the number into an image of its own,
  // since the same file serves for every number.
  const std::vector<uint8_t> before(file->bytes.begin(), file->bytes.end());

  const Serialization serialization = counter(SerialFormat::bcd, 6, SerialEncoding::retlw, ByteOrder::big, {0x11, 0x12, 0x13}, 123456);
  ASSERT_EQ(check_serial(serialization, 4096, *file), "");
  // Index 2 is 123456 + 2, stored as the BCD bytes 12, 34 and 58 at 0x11 to 0x13.
  const SerialNumber number = serial_for(serialization, 2);
  ASSERT_EQ(number.text, "123458");
  const SerializedImage serialized = apply_serial(*file, number);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), file->bytes.begin())) << "the file's image changed";

  pic::PicCore core;
  std::vector<uint16_t> words(pic::PROGRAM_WORDS);
  // The core takes 14-bit program words, so the upper two bits are masked off.
  for (size_t w = 0; w < words.size(); ++w) words[w] = serialized.image->word(w) & image::WORD_MASK;
  core.load(0, words);
  core.set_breakpoint(9, true);  // done
  // The limit makes a program that never reaches word 9 fail the test instead of hanging it.
  ASSERT_EQ(core.run(10'000).reason, pic::StopReason::breakpoint);
  // The program calls its own table and leaves the three bytes in these registers, so this checks
  // the number as the chip would see it and not only as it was written.
  EXPECT_EQ(core.read_register(0x21), 0x12);
  EXPECT_EQ(core.read_register(0x22), 0x34);
  EXPECT_EQ(core.read_register(0x23), 0x58);

  // The program assembled with that number in its table burns the same words, with the same checksum.
  const auto numbered = loaded(VUV_SERIAL_NUMBERED_HEX);
  auto download = std::make_unique<image::DownloadBuffer>();
  const std::array<uint8_t, image::PROGRAM_WORDS> no_breakpoints{};
  // Both images go through the same download layout, without breakpoints; equal checksums and
  // bytes mean that patching the table equals assembling the number into it.
  EXPECT_EQ(serialized.cksum, image::build_download_buffer(*numbered, no_breakpoints, *download));
  EXPECT_EQ(serialized.download->bytes, download->bytes);
  // The checksum depends on the number, so the equality above is not met by a value that ignores
  // it.
  EXPECT_NE(serialized.cksum, apply_serial(*file, serial_for(serialization, 3)).cksum);
#endif
}

}  // namespace
