/*
 * Builds the download buffer from an image whose words follow a formula, so each expected word can
 * be computed in the test. The builder masks the image words, adds breakpoint marks and returns
 * the checksum that it also stores in the buffer. Trace lines reach the fixture through a listener
 * that lasts as long as the fixture.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "image/cksum.h"
#include "image/download_buffer.h"
#include "platform/trace.h"

namespace {

using image::DownloadBuffer;
using image::PROGRAM_WORDS;

class Download : public ::testing::Test {
protected:
  Download() {
    // The offset 0xC000 sets bits above the 14-bit mask: word 0 is 0xC000 and must come out as 0,
    // word 0x1FFF is 0x9FF9 and must come out as 0x1FF9.
    for (size_t w = 0; w < image::IMAGE_WORDS; ++w) image->set_word(w, uint16_t(w * 7 + 0xC000));
    platform::set_trace_listener([this](std::string_view line) { traces.emplace_back(line); });
  }
  // The listener captures this, so it is removed before the members it writes to are destroyed.
  ~Download() override { platform::set_trace_listener(nullptr); }

  std::unique_ptr<image::ImageBuffer> image = std::make_unique<image::ImageBuffer>();
  std::array<uint8_t, PROGRAM_WORDS> breaks{};
  std::unique_ptr<DownloadBuffer> out = std::make_unique<DownloadBuffer>();
  std::vector<std::string> traces;
};

TEST_F(Download, HoldsMaskedProgramAndBlockWithTheChipsWordsOnly) {
  uint16_t c = image::build_download_buffer(*image, breaks, *out);
  EXPECT_EQ(out->word(0), 0x0000);
  EXPECT_EQ(out->word(0x1FFF), uint16_t(0x1FFF * 7 + 0xC000) & 0x3FFF);
  EXPECT_EQ(out->word(PROGRAM_WORDS + 31), uint16_t((0x2000 + 31) * 7 + 0xC000) & 0x3FFF);
  for (size_t i = 32; i < 48; ++i) EXPECT_EQ(out->word(PROGRAM_WORDS + i), 0) << i;
  EXPECT_EQ(out->word(PROGRAM_WORDS + 48), uint16_t((0x2000 + 48) * 7 + 0xC000) & 0x3FFF);
  EXPECT_EQ(c, image::cksum(out->bytes.data(), 2 * (PROGRAM_WORDS + 64), 0xFFFF));
  EXPECT_EQ(out->word(image::DOWNLOAD_CKSUM_WORD), c);
  EXPECT_EQ(out->bytes[2 * image::DOWNLOAD_CKSUM_WORD], uint8_t(c)) << "little-endian";
  EXPECT_TRUE(traces.empty());
}

TEST_F(Download, BreakpointSetsBit14AndChangesTheChecksum) {
  uint16_t plain = image::build_download_buffer(*image, breaks, *out);
  breaks[5] = 1;
  uint16_t marked = image::build_download_buffer(*image, breaks, *out);
  // Word 5 is 5 * 7 = 35 = 0x23; with the mark it is 0x4023, as the trace line shows.
  EXPECT_EQ(out->word(5), 0x4000 | 35);
  EXPECT_EQ(out->word(4), 28);
  EXPECT_NE(marked, plain);
  EXPECT_EQ(traces, std::vector<std::string>{"ptr_st[0005]=4023,tmp=4000\n"});
}

}  // namespace
