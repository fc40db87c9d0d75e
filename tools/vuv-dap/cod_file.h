#pragma once
// The symbol and line file gpasm (absolute mode) and gplink write beside a HEX file (.cod):
// 512-byte blocks, a directory block first that names the blocks of the code, the source
// file names, the line table and the long symbol table. Only what a 14-bit program's
// debugger needs is read; every block number, offset and length is checked against the file.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cod {

// One row of the line table: this source line begins at this program word.
struct Line {
  uint16_t file = 0;     // index into CodFile::files
  uint16_t line = 0;     // 1-based
  uint16_t address = 0;  // program word
  bool code = false;     // the line assembled into an instruction or data word at address
};

// The symbol types gpvc names; every other value is kept as it is.
enum SymbolType : uint16_t { SYM_REGISTER = 2, SYM_ADDRESS = 46, SYM_CONSTANT = 47 };

struct Symbol {
  std::string name;
  uint16_t type = 0;
  uint32_t value = 0;
};

// Where a breakpoint on a source line lands: the line it binds to and every address that line
// runs at (a macro's or an include file's line at each place it was expanded).
struct Landing {
  uint16_t line = 0;
  std::vector<uint16_t> addresses;
};

// Program words run from 0 to here; the configuration words above never run.
constexpr uint32_t PROGRAM_END = 0x2000;

struct CodFile {
  std::string compiler;   // "gpasm" or "gplink"
  std::string processor;  // e.g. "16f877a"
  std::vector<std::string> files;
  std::vector<Line> lines;              // in the file's order
  std::vector<Symbol> symbols;          // in the file's order
  std::vector<std::optional<uint16_t>> code;  // program words by address; empty where none

  // The program word at address, if the file holds one.
  std::optional<uint16_t> word(uint32_t address) const;
  // The first line with code at address (where a source frame for that address points).
  const Line* line_at(uint32_t address) const;
  // The line a return to address comes back to: the macro's call where a macro's body begins
  // there, else line_at.
  const Line* caller_line_at(uint32_t address) const;
  // Where a breakpoint on file:line lands: that line if it runs (it has code, or calls a macro
  // whose first word is at its address), else the next line of the same file that does; none
  // when no later line runs.
  std::optional<Landing> breakpoint_at(uint16_t file, uint16_t line) const;
  // The file's index by name, compared without its folder and case when no full match.
  std::optional<uint16_t> file_index(const std::string& path) const;
  const Symbol* symbol(const std::string& name) const;
  // The label (address symbol) at exactly this address, if any.
  const Symbol* label_at(uint32_t address) const;

  // Built by index() (parse calls it) from lines: a file of millions of rows answers these
  // without a walk through it.
  void index();

private:
  std::map<uint32_t, size_t> first_code_row_;                       // by address
  std::map<uint32_t, size_t> macro_call_row_;                       // by address
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint16_t>> runs_;  // (file, line): addresses
};

// Parses a whole .cod file; on failure returns nullopt with a reason such as
// "block 7 named by the line table is past the end of the file (3 blocks)".
std::optional<CodFile> parse(std::span<const uint8_t> bytes, std::string& error);
// Reads and parses the file at path (at most 16 MiB); the error names the file.
std::optional<CodFile> load(const std::string& path, std::string& error);

}  // namespace cod
