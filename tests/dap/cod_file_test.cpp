// The .cod reader against gpvc, gputils' own viewer, on files gpasm and gplink write; and on
// files cut short or altered, which must be refused with a reason.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cod_file.h"
#include "coff_file.h"
#include "programs.h"

namespace {

using namespace dap_test;

struct GpvcLine {
  std::string file;
  unsigned line;
  unsigned address;
  bool code;
};

class CodFiles : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gputils_installed()) return;
    char pattern[] = "/tmp/vuv-cod-XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    built_ = build_programs(dir_);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!gputils_installed()) GTEST_SKIP() << "gputils (gpasm, gplink, gpvc) is not installed";
    ASSERT_TRUE(built_) << slurp(dir_ / "tool.out");
  }
  static cod::CodFile load(const std::string& name) {
    std::string error;
    std::optional<cod::CodFile> cod = cod::load((dir_ / name).string(), error);
    EXPECT_TRUE(cod) << error;
    return cod.value_or(cod::CodFile{});
  }
  static std::string gpvc(const std::string& option, const std::string& name) {
    EXPECT_TRUE(run_in(dir_, "gpvc " + option + " " + name));
    return slurp(dir_ / "tool.out");
  }
  static fs::path dir_;
  static bool built_;
};
fs::path CodFiles::dir_;
bool CodFiles::built_ = false;

// Every symbol and every line row gpvc lists, in its order, is what the reader gives.
TEST_F(CodFiles, AgreeWithGpvc) {
  for (const char* name : {"loop.cod", "rel.cod"}) {
    SCOPED_TRACE(name);
    const cod::CodFile cod = load(name);

    const std::string symbols = gpvc("-s", name);
    const std::regex symbol_row(R"((\S+) = ([0-9a-f]+), type = )");
    std::vector<std::pair<std::string, uint32_t>> listed;
    for (auto it = std::sregex_iterator(symbols.begin(), symbols.end(), symbol_row); it != std::sregex_iterator(); ++it)
      listed.emplace_back((*it)[1], uint32_t(std::stoul((*it)[2], nullptr, 16)));
    ASSERT_FALSE(listed.empty()) << symbols;
    ASSERT_EQ(cod.symbols.size(), listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(cod.symbols[i].name, listed[i].first);
      EXPECT_EQ(cod.symbols[i].value, listed[i].second) << listed[i].first;
    }

    const std::string listing = gpvc("-l", name);
    const std::regex line_row(R"(\n\s*\d+\s+(\d+)\s+([0-9A-F]{6})\s+([0-9a-f]{2}) \S+\s+(\S+))");
    std::vector<GpvcLine> rows;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line_row); it != std::sregex_iterator(); ++it)
      rows.push_back({(*it)[4], unsigned(std::stoul((*it)[1])), unsigned(std::stoul((*it)[2], nullptr, 16)),
                      (std::stoul((*it)[3], nullptr, 16) & 0x10) == 0});
    ASSERT_GT(rows.size(), 20u) << listing;
    ASSERT_EQ(cod.lines.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      EXPECT_EQ(cod.files.at(cod.lines[i].file), rows[i].file);
      EXPECT_EQ(cod.lines[i].line, rows[i].line);
      EXPECT_EQ(cod.lines[i].address, rows[i].address);
      EXPECT_EQ(cod.lines[i].code, rows[i].code);
    }
  }
}

// What the debugger asks of the map, on the absolute program and its include file.
TEST_F(CodFiles, AbsoluteProgramMapsLinesAndSymbols) {
  const cod::CodFile cod = load("loop.cod");
  EXPECT_EQ(cod.compiler, "gpasm");
  EXPECT_EQ(cod.processor, "16f877a");
  const auto loop = cod.file_index("/some/editor/folder/LOOP.asm");
  const auto defs = cod.file_index("defs.inc");
  ASSERT_TRUE(loop && defs);
  EXPECT_FALSE(cod.file_index("other.asm"));

  // Where a breakpoint on a line lands: the line and every address it runs at.
  struct Case {
    const char* what;
    uint16_t file, line;
    std::optional<cod::Landing> lands;
  };
  using L = cod::Landing;
  const Case cases[] = {
      {"an instruction", *loop, 9, L{9, {3}}},
      {"the blank line", *loop, 10, L{11, {4}}},
      {"a label line", *loop, 8, L{9, {3}}},
      {"a macro's call, before its body runs", *loop, 15, L{15, {7}}},
      {"the second of two calls", *loop, 20, L{20, {0xB}}},
      {"the macro's line in the include file, at each expansion", *defs, 8, L{8, {7, 0xA, 0xB}}},
      {"the blank line after the last instruction", *loop, 23, std::nullopt},
      {"the configuration words, which never run", *loop, 25, std::nullopt},
      {"\"end\"", *loop, 26, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = cod.breakpoint_at(c.file, c.line);
    ASSERT_EQ(got.has_value(), c.lands.has_value());
    if (!got) continue;
    EXPECT_EQ(got->line, c.lands->line);
    EXPECT_EQ(got->addresses, c.lands->addresses);
  }
  // The macro's body is the include file's line.
  const cod::Line* incf = cod.line_at(7);
  ASSERT_TRUE(incf);
  EXPECT_EQ(incf->file, *defs);
  EXPECT_EQ(incf->line, 8);

  ASSERT_TRUE(cod.word(3));
  EXPECT_EQ(*cod.word(3), 0x2007);  // call add_one
  EXPECT_EQ(*cod.word(0x2000), 0x3FFF);
  EXPECT_FALSE(cod.word(0x1000));
  ASSERT_TRUE(cod.symbol("COUNTER"));
  EXPECT_EQ(cod.symbol("counter")->value, 0x70u);
  EXPECT_EQ(cod.symbol("counter")->type, cod::SYM_REGISTER);
  EXPECT_EQ(cod.symbol("LIMIT")->type, cod::SYM_CONSTANT);
  ASSERT_TRUE(cod.label_at(7));
  EXPECT_EQ(cod.label_at(7)->name, "add_one");
}

// gplink places the code sections and the udata registers; the .cod holds its addresses.
TEST_F(CodFiles, LinkedProgramHasPlacedAddresses) {
  const cod::CodFile cod = load("rel.cod");
  EXPECT_EQ(cod.compiler, "gplink");
  ASSERT_EQ(cod.files.size(), 3u);
  const auto lib = cod.file_index("lib.asm");
  ASSERT_TRUE(lib);
  const cod::Symbol* twice = cod.symbol("twice");
  const cod::Symbol* value = cod.symbol("value");
  ASSERT_TRUE(twice && value);
  EXPECT_EQ(twice->type, cod::SYM_ADDRESS);
  EXPECT_EQ(value->type, cod::SYM_REGISTER);
  EXPECT_GE(value->value, 0x20u);
  const auto first = cod.breakpoint_at(*lib, 7);  // the label line moves to bcf
  ASSERT_TRUE(first);
  EXPECT_EQ(first->line, 8);
  ASSERT_EQ(first->addresses, std::vector<uint16_t>{uint16_t(twice->value)});
  ASSERT_TRUE(cod.word(twice->value));
  EXPECT_EQ(*cod.word(twice->value), 0x1003);  // bcf 0x03, 0
}

// gplink's COFF output holds the local labels and registers its .cod leaves out: every label and
// register gpvo lists is what the COFF reader gives, typed by its section's kind.
TEST_F(CodFiles, CoffSymbolsAgreeWithGpvo) {
  const std::string listing = [] {
    EXPECT_TRUE(run_in(dir_, "gpvo rel.cof"));
    return slurp(dir_ / "tool.out");
  }();
  // "Name X" ... "Executable code." or "... data." in each section header.
  std::map<std::string, uint16_t> kinds;
  const std::regex section(R"(Name\s+(\S+)[\s\S]*?Flags\s+0x[0-9a-f]+\n\s+(Executable code|Uninitialized data|Initialized data))");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), section); it != std::sregex_iterator(); ++it)
    kinds[(*it)[1]] = (*it)[2] == "Executable code" ? cod::SYM_ADDRESS : cod::SYM_REGISTER;
  ASSERT_EQ(kinds.size(), 5u) << listing;
  std::vector<cod::Symbol> listed;
  const std::regex row(R"(\n\d{4} (\S+)\s+(\S+)\s+(0x[0-9a-f]+|\d+)\s+T_\w+\s+DT_\w+\s+(C_EXT|C_STAT|C_LABEL)\s)");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row); it != std::sregex_iterator(); ++it)
    if (kinds.count((*it)[2])) listed.push_back({(*it)[1], kinds[(*it)[2]], uint32_t(std::stoul((*it)[3], nullptr, 0))});
  ASSERT_GE(listed.size(), 6u) << listing;  // value, spare, main, again, scratch, twice

  std::string error;
  const auto read = coff::load_symbols((dir_ / "rel.cof").string(), error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->size(), listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].name);
    EXPECT_EQ((*read)[i].name, listed[i].name);
    EXPECT_EQ((*read)[i].type, listed[i].type);
    EXPECT_EQ((*read)[i].value, listed[i].value);
  }

  // Cut anywhere or with its tables pointing outside it: refused with a reason, never read past.
  const std::string whole = slurp(dir_ / "rel.cof");
  for (size_t size = 0; size < whole.size(); size += 7) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(size));
    error.clear();
    if (!coff::symbols(cut, error)) {
      EXPECT_FALSE(error.empty()) << size;
    }
  }
  std::vector<uint8_t> bad(whole.begin(), whole.end());
  bad[12] = 0xFF;  // the symbol count
  EXPECT_FALSE(coff::symbols(bad, error));
  EXPECT_NE(error.find("symbol table"), std::string::npos) << error;
}

// A file cut anywhere, or with a table pointing outside it, is refused with its reason.
TEST_F(CodFiles, DamagedFilesAreRefusedWithAReason) {
  const std::string whole = slurp(dir_ / "loop.cod");
  ASSERT_GE(whole.size(), 6u * 512);
  std::string error;
  for (size_t size = 0; size < whole.size(); size += 97) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(size));
    error.clear();
    if (!cod::parse(cut, error)) {
      EXPECT_FALSE(error.empty()) << size;
    }
  }

  // The blocks the directory names for the line table and the long symbol table.
  const size_t lines = uint8_t(whole[0x1B2]), symbols = uint8_t(whole[0x1CE]);
  ASSERT_TRUE(lines && symbols);
  struct Damage {
    const char* what;
    std::vector<std::pair<size_t, uint8_t>> bytes;
    const char* reason;
  };
  const Damage damages[] = {
      {"code block past the end", {{0, 0x40}}, "code block 64 is past the end"},
      {"line table end past the end", {{0x1B4, 0x30}}, "line table (blocks 4 to 48) is past the end"},
      {"line table ends before it starts", {{0x1B4, 0x01}}, "line table ends (block 1) before it starts (block 4)"},
      {"a row names a file that is not there", {{lines * 512 + 6, 0x07}}, "names source file 7, but the file names 2"},
      // The first symbol made 255 bytes long; the one after it at byte 262 too.
      {"a symbol's length runs past its block", {{symbols * 512, 0xFF}, {symbols * 512 + 262, 0xFF}},
       "symbol at byte 262 of block 6 runs past its block"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bytes(whole.begin(), whole.end());
    for (auto [at, value] : d.bytes) bytes[at] = value;
    error.clear();
    EXPECT_FALSE(cod::parse(bytes, error));
    EXPECT_NE(error.find(d.reason), std::string::npos) << error;
  }
  EXPECT_FALSE(cod::load((dir_ / "missing.cod").string(), error));
  EXPECT_NE(error.find("missing.cod"), std::string::npos) << error;
}

}  // namespace
