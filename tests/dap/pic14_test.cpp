// The instruction names against gputils' disassembler, gpdasm, over every 14-bit word.

#include <gtest/gtest.h>

#include <sstream>

#include "pic14.h"
#include "programs.h"

namespace {

using namespace dap_test;

// gpdasm writes numbers where the adapter may write names; compare the words with w/f as the
// destination bits and every number by value.
std::vector<std::string> normalised(const std::string& text) {
  std::vector<std::string> words;
  std::string cleaned = text;
  for (char& c : cleaned)
    if (c == ',') c = ' ';
  std::istringstream in(cleaned);
  for (std::string word; in >> word;) {
    if (word == "w") word = "0";
    if (word == "f") word = "1";
    if (word.starts_with("0x")) word = std::to_string(std::stoul(word, nullptr, 16));
    words.push_back(word);
  }
  return words;
}

TEST(Pic14, EveryWordReadsAsGpdasmReadsIt) {
  if (!gputils_installed()) GTEST_SKIP() << "gputils is not installed";
  char pattern[] = "/tmp/vuv-dasm-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  const fs::path dir = pattern;
  // Two programs of 8,192 words hold the 16,384 words: word w at address w & 0x1FFF.
  std::string listing[2];
  for (int half = 0; half < 2; ++half) {
    std::string hex;
    for (unsigned at = 0; at < 0x2000; at += 8) {
      char text[64];
      std::snprintf(text, sizeof text, ":10%04X00", (at * 2) & 0xFFFF);
      std::string line = text;
      unsigned sum = 0x10 + ((at * 2) >> 8 & 0xFF) + ((at * 2) & 0xFF);
      for (unsigned w = at; w < at + 8; ++w) {
        const unsigned word = unsigned(half) * 0x2000 + w;
        std::snprintf(text, sizeof text, "%02X%02X", word & 0xFF, word >> 8);
        line += text;
        sum += (word & 0xFF) + (word >> 8);
      }
      std::snprintf(text, sizeof text, "%02X\n", -sum & 0xFF);
      hex += line + text;
    }
    write(dir / "all.hex", hex + ":00000001FF\n");
    ASSERT_TRUE(run_in(dir, "gpdasm -p 16f877a all.hex")) << slurp(dir / "tool.out");
    listing[half] = slurp(dir / "tool.out");
  }
  fs::remove_all(dir);

  // Every number instead of a register name, so that only the encoding is compared.
  pic14::Names numbers;
  numbers.register_name = [](uint16_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", address & 0x7F);
    return std::string(text);
  };
  size_t compared = 0;
  for (int half = 0; half < 2; ++half) {
    std::istringstream in(listing[half]);
    for (std::string row; std::getline(in, row);) {
      unsigned address = 0, word = 0;
      char text[64] = {};
      if (std::sscanf(row.c_str(), "%x: %x %63[^\n]", &address, &word, text) != 3) continue;
      // gpdasm writes the 11 bits of a jump's target; the page does not matter here.
      // gpdasm's "halt" is no instruction of this core, which runs 0x0061 as a no-operation.
      if (std::string(text) == "halt") continue;
      EXPECT_EQ(normalised(pic14::disassemble(uint16_t(word), uint16_t(address & 0x7FF), numbers)), normalised(text))
          << std::hex << word << ": gpdasm says " << text;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 16383u);
}

TEST(Pic14, NamesComeFromTheProgramAndTheSpecialRegisters) {
  pic14::Names names;
  names.label = [](uint16_t address) { return address == 0x807 ? std::string("far_away") : std::string(); };
  names.register_name = [](uint16_t address) { return address == 0x70 ? std::string("counter") : std::string(); };
  EXPECT_EQ(pic14::disassemble(0x2007, 0x0812, names), "call far_away");  // the page of 0x812
  EXPECT_EQ(pic14::disassemble(0x2007, 0x0012, names), "call 0x007");
  EXPECT_EQ(pic14::disassemble(0x0BF0, 0, names), "decfsz counter, f");
  EXPECT_EQ(pic14::disassemble(0x1683, 0, names), "bsf STATUS, 5");
  EXPECT_EQ(pic14::disassemble(0x0081, 0, names, 1), "movwf OPTION_REG");
  EXPECT_EQ(pic14::disassemble(0x0081, 0, names, 0), "movwf TMR0");
  EXPECT_EQ(pic14::disassemble(0x3FFF, 0, names), "addlw 0xff");
  EXPECT_TRUE(pic14::is_call(0x2007));
  EXPECT_FALSE(pic14::is_call(0x2807));
  ASSERT_TRUE(pic14::special_register_address("pclath"));
  EXPECT_EQ(*pic14::special_register_address("pclath"), 0x0A);
}

}  // namespace
