#pragma once
// Programs for the core tests (and the window's simulation tests), assembled by the real
// assembler at test time, read back through the program image layer's HEX parser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/register_map.h"
#include "image/hex_parser.h"
#include "image/image_buffer.h"
#include "image_test_support.h"
#include "test_programs.h"

namespace pic_test {

inline bool gpasm_installed() { return std::system("command -v gpasm >/dev/null 2>&1") == 0; }

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A whole source for gpasm: the part's register names around a program body.
inline std::string source(const std::string& body) {
  return "\tinclude \"p16f877a.inc\"\n\terrorlevel -302\n" + body + "\tend\n";
}

// Assembles `source` for a 16F877A into `dir`/program.hex and returns that file's path;
// empty with a test failure when it does not assemble.
inline std::filesystem::path assemble_hex(const std::filesystem::path& dir, const std::string& source) {
  std::ofstream(dir / "program.asm", std::ios::binary) << source;
  const std::string command =
      "cd '" + dir.string() + "' && gpasm -p 16f877a -o program.hex program.asm >gpasm.out 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "gpasm failed:\n" << slurp(dir / "gpasm.out") << "\n" << source;
    return {};
  }
  return dir / "program.hex";
}

// The program memory gpasm makes of `source` (erased words 0x3FFF); empty with a test
// failure when it does not assemble.
inline std::vector<uint16_t> assemble(const std::string& source) {
  image_test::TempDir dir;
  const std::filesystem::path hex_path = assemble_hex(dir.path(), source);
  if (hex_path.empty()) return {};
  const std::string hex = slurp(hex_path);
  auto image = std::make_unique<image::ImageBuffer>();
  image->fill(0xFF);
  const image::HexResult result =
      image::parse_hex({reinterpret_cast<const uint8_t*>(hex.data()), hex.size()}, *image);
  EXPECT_EQ(result.error, image::HexError::none);
  EXPECT_TRUE(result.bad_checksum_lines.empty());
  std::vector<uint16_t> words(pic::PROGRAM_WORDS);
  for (size_t i = 0; i < words.size(); ++i) words[i] = image->word(i) & pic::WORD_MASK;
  return words;
}

}  // namespace pic_test
