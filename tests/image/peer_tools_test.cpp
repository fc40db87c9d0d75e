// HEX files written by real assemblers and converters load to the words that srec_cat reads
// from them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "image/program_image.h"
#include "image_test_support.h"

namespace {

bool on_path(const std::string& program) {
#ifdef _WIN32
  (void)program;
  return false;  // the peer tools are run as Linux programs through the shell
#else
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
#endif
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string slurp(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

class PeerTools : public ::testing::Test {
protected:
  void SetUp() override {
    if (!on_path("srec_cat")) GTEST_SKIP() << "srec_cat is not installed";
  }

  // Runs a command in the temporary folder.
  void run(const std::string& command) {
    std::string line = "cd '" + dir.path().string() + "' && " + command + " >command.out 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command << "\n" << slurp(dir.path() / "command.out");
  }

  // Loads hex_name and checks every word against what srec_cat reads from reference (by
  // default the same file).
  void expect_loads_as_srec_cat_reads(const std::string& hex_name, std::string reference_input = "") {
    if (reference_input.empty()) reference_input = hex_name + " -Intel";
    run("srec_cat " + reference_input + " -fill 0xFF 0 0x10000 -o reference.bin -Binary");
    std::vector<uint8_t> reference = read_bytes(dir.path() / "reference.bin");
    ASSERT_EQ(reference.size(), image::IMAGE_BYTES);
    auto word = [&](size_t w) { return uint16_t(reference[2 * w] | reference[2 * w + 1] << 8); };

    image::ImageBuffer buffer;
    image::ProgramImage program(buffer);
    logging::TextLogPane log;
    ASSERT_EQ(program.load((dir.path() / hex_name).string(), log), image::LoadStatus::loaded) << log.text();
    EXPECT_EQ(log.text().find("校验和"), std::string::npos) << log.text();

    for (size_t w = 0; w < image::IMAGE_WORDS; ++w) {
      if (w >= image::INFO_BLOCK_WORD && w < image::INFO_BLOCK_WORD + image::INFO_BLOCK_WORDS) continue;
      ASSERT_EQ(buffer.word(w), word(w) & 0x3FFF) << "word " << w;
    }
    EXPECT_EQ(program.config_words(), (image::ConfigWords{word(0x2000), word(0x2001), uint16_t(word(0x2002) | 0x10)}));
  }

  image_test::TempDir dir;
};

TEST_F(PeerTools, AssemblerOutput) {
  if (!on_path("gpasm")) GTEST_SKIP() << "gpasm is not installed";
  dir.file("program.asm",
           "        processor p16f877a\n"
           "        errorlevel -220\n"
           "        org 0x0000\n"
           "        goto start\n"
           "        org 0x0004\n"
           "start:  movlw 0x55\n"
           "        movwf 0x20\n"
           "        call sub\n"
           "        goto start\n"
           "sub:    retlw 0xAA\n"
           "        dw 0x3FFF, 0x1234, 0x0000\n"
           "        org 0x1FFF\n"
           "        nop\n"
           "        org 0x2000\n"
           "        dw 0x3FF7, 0x2311, 0x1E2B\n"
           "        end\n");
  run("gpasm -p p16f877a program.asm -o program.hex");
  ASSERT_EQ(slurp(dir.path() / "program.hex").find('\r'), std::string::npos) << "gpasm writes LF line ends";
  expect_loads_as_srec_cat_reads("program.hex");
}

TEST_F(PeerTools, AssemblerConfigurationWordOfAnotherFamilyIsWarnedOf) {
  if (!on_path("gpasm")) GTEST_SKIP() << "gpasm is not installed";
  dir.file("program.asm",
           "        processor p16f877a\n"
           "        __CONFIG 0x3F3A\n"
           "        org 0\n"
           "        nop\n"
           "        end\n");
  run("gpasm -p p16f877a program.asm -o program.hex");
  expect_loads_as_srec_cat_reads("program.hex");
  logging::TextLogPane log;
  image::ImageBuffer buffer;
  image::ProgramImage program(buffer);
  ASSERT_EQ(program.load((dir.path() / "program.hex").string(), log), image::LoadStatus::loaded);
  EXPECT_NE(log.text().find(image::NO_CONFIG_TEXT), std::string::npos) << log.text();
}

// A part whose data memory gpasm places at 0x1E000: the file loads, the image holds only what
// lies below 0x10000, and the far line is named.
TEST_F(PeerTools, AssemblerDataMemoryBeyondTheImageIsSkipped) {
  if (!on_path("gpasm")) GTEST_SKIP() << "gpasm is not installed";
  dir.file("program.asm",
           "        processor p16f1827\n"
           "        org 0\n"
           "        nop\n"
           "        org 0xF000\n"
           "        de 1, 2\n"
           "        end\n");
  run("gpasm program.asm -o program.hex");
  expect_loads_as_srec_cat_reads("program.hex", "program.hex -Intel -crop 0 0x10000");
  logging::TextLogPane log;
  image::ImageBuffer buffer;
  image::ProgramImage program(buffer);
  ASSERT_EQ(program.load((dir.path() / "program.hex").string(), log), image::LoadStatus::loaded);
  EXPECT_NE(log.text().find("HEX文件地址超出程序映像，已跳过! 第4行"), std::string::npos) << log.text();
}

// Records that carry no program or lie beyond the image, as srec_cat writes them: the image
// holds what srec_cat itself reads within its 64 KiB.
TEST_F(PeerTools, ConverterStartAddressAndFarDataDoNotReachTheImage) {
  std::string bytes(64, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(0x11 * (i % 15) + 1);
  dir.file("image.bin", bytes);
  run("srec_cat image.bin -Binary -execution-start-address 0x1234 -o start.hex -Intel");
  ASSERT_NE(slurp(dir.path() / "start.hex").find(":04000005"), std::string::npos);
  expect_loads_as_srec_cat_reads("start.hex");
  run("srec_cat image.bin -Binary -offset 0x10000 -o far.hex -Intel");
  expect_loads_as_srec_cat_reads("far.hex", "far.hex -Intel -crop 0 0x10000");
}

struct LineEnd {
  const char* name;
  const char* option;
  const char* reference;  // what srec_cat reads the words from: it cannot read back lone CR line ends
};

// A whole image of random words written by srec_cat with each line end it can write.
class ConverterOutput : public PeerTools, public ::testing::WithParamInterface<LineEnd> {};

TEST_P(ConverterOutput, WholeImage) {
  std::mt19937 random(20240517);
  std::string image(image::IMAGE_BYTES, '\0');
  for (char& c : image) c = char(random());
  dir.file("image.bin", image);
  run(std::string("srec_cat image.bin -Binary -o image.hex -Intel ") + GetParam().option);
  expect_loads_as_srec_cat_reads("image.hex", GetParam().reference);
}

INSTANTIATE_TEST_SUITE_P(LineEnds, ConverterOutput,
                         ::testing::Values(LineEnd{"Lf", "-line-termination=nl", ""},
                                           LineEnd{"CrLf", "-line-termination=crlf", ""},
                                           LineEnd{"Cr", "-line-termination=cr", "image.bin -Binary"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
