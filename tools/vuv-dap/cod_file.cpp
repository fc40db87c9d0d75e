#include "cod_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace cod {
namespace {

constexpr size_t BLOCK = 512;
constexpr size_t CODE_INDEX_ENTRIES = 128;  // one directory covers 64 KiB of byte addresses
constexpr size_t WORDS_PER_CODE_BLOCK = BLOCK / 2;
constexpr size_t NAME_SLOT = 64;
constexpr size_t LINE_ENTRY = 6;
// 84 rows of 6 bytes take 504 bytes; the last 8 bytes of a line block hold no row.
constexpr size_t LINES_PER_BLOCK = 84;
constexpr uint8_t LINE_NO_CODE = 0x10;  // the line assembled nothing at its address
constexpr uint8_t LINE_MARKER = 0xFF;   // the table's first row, no source line

// Directory fields (byte offsets in block 0; a string's offset is that of its length byte).
constexpr size_t DIR_COMPILER = 0x15E, DIR_PROCESSOR = 0x1C5;
constexpr size_t DIR_NAMES = 0x1AE, DIR_LINES = 0x1B2, DIR_LONG_SYMBOLS = 0x1CE;
constexpr size_t COMPILER_SIZE = 12, PROCESSOR_SIZE = 8;
constexpr size_t MAX_FILE_SIZE = 16u << 20;

// Neither reader checks bounds: the caller must know that the whole field lies inside the span.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  // The bytes are widened before shifting, since a top byte of 0x80 or more would not fit a signed
  // int after a shift by 24.
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A length-prefixed string in a field of `size` bytes; the length is cut to the field.
std::string pascal(std::span<const uint8_t> b, size_t at, size_t size) {
  // One byte of the field is the length itself, so a 64-byte name slot yields at most 63
  // characters even if its length byte says 200.
  const size_t length = std::min<size_t>(b[at], size - 1);
  return std::string(reinterpret_cast<const char*>(&b[at + 1]), length);
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
  // can be, hence the cast.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Reader {
  std::span<const uint8_t> bytes;
  std::string& error;
  // Rounds down, so a partial block at the end is not addressable: 1300 bytes give 2 blocks,
  // numbered 0 and 1.
  size_t blocks() const { return bytes.size() / BLOCK; }

  // The blocks a directory range names (start and end, inclusive; 0 means none).
  bool range(size_t field, const char* what, size_t& first, size_t& last) {
    // The directory stores the end block in the two bytes right after the start block.
    first = le16(bytes, field);
    last = le16(bytes, field + 2);
    if (first == 0) {
      last = 0;
      return true;
    }
    if (last < first) {
      error = std::string("the ") + what + " ends (block " + std::to_string(last) + ") before it starts (block " +
              std::to_string(first) + ")";
      return false;
    }
    if (last >= blocks()) {
      error = std::string("the ") + what + " (blocks " + std::to_string(first) + " to " + std::to_string(last) +
              ") is past the end of the file (" + std::to_string(blocks()) + " blocks)";
      return false;
    }
    return true;
  }
  std::span<const uint8_t> block(size_t n) const { return bytes.subspan(n * BLOCK, BLOCK); }

  bool code(CodFile& cod) {
    for (size_t i = 0; i < CODE_INDEX_ENTRIES; ++i) {
      const size_t n = le16(bytes, i * 2);
      // Block 0 is the directory, so 0 can mark a stretch of addresses with no code block.
      if (n == 0) continue;
      if (n >= blocks()) {
        error = "code block " + std::to_string(n) + " is past the end of the file (" + std::to_string(blocks()) + " blocks)";
        return false;
      }
      // The index entry fixes the word address, whatever the block's place in the file: entry 3
      // fills words 768 to 1023.
      const size_t base = i * WORDS_PER_CODE_BLOCK;
      // Grows only as far as the highest entry in use; words of skipped entries below it stay
      // empty optionals, which word() reports as no code.
      if (cod.code.size() < base + WORDS_PER_CODE_BLOCK) cod.code.resize(base + WORDS_PER_CODE_BLOCK);
      std::span<const uint8_t> b = block(n);
      for (size_t w = 0; w < WORDS_PER_CODE_BLOCK; ++w) cod.code[base + w] = le16(b, w * 2);
    }
    return true;
  }

  bool names(CodFile& cod) {
    size_t first = 0, last = 0;
    if (!range(DIR_NAMES, "file name table", first, last)) return false;
    // An absent table has first and last both 0; the n != 0 test keeps the loop from reading the
    // directory as a table block.
    for (size_t n = first; n != 0 && n <= last; ++n) {
      std::span<const uint8_t> b = block(n);
      for (size_t at = 0; at < BLOCK; at += NAME_SLOT) {
        std::string name = pascal(b, at, NAME_SLOT);
        // The first empty slot ends the whole table, not just this block. Positions in files must
        // match the file numbers used by line rows, so no slot may be skipped.
        if (name.empty()) return true;
        cod.files.push_back(std::move(name));
      }
    }
    return true;
  }

  bool lines(CodFile& cod) {
    size_t first = 0, last = 0;
    if (!range(DIR_LINES, "line table", first, last)) return false;
    for (size_t n = first; n != 0 && n <= last; ++n) {
      std::span<const uint8_t> b = block(n);
      for (size_t i = 0; i < LINES_PER_BLOCK; ++i) {
        const size_t at = i * LINE_ENTRY;
        const uint8_t flags = b[at + 1];
        const uint16_t line = le16(b, at + 2);
        // Skipped before the file check, so a marker row may carry any file number without failing
        // the parse.
        if (flags == LINE_MARKER || line == 0) continue;
        if (b[at] >= cod.files.size()) {
          error = "line table row " + std::to_string((n - first) * LINES_PER_BLOCK + i) + " names source file " +
                  std::to_string(b[at]) + ", but the file names " + std::to_string(cod.files.size());
          return false;
        }
        // The flag is inverted here: code is true when the row did assemble something at its
        // address.
        cod.lines.push_back({b[at], line, le16(b, at + 4), (flags & LINE_NO_CODE) == 0});
      }
    }
    return true;
  }

  // Entries: name length, name, type (2 bytes, little-endian), value (4 bytes, big-endian);
  // a zero length ends the block's entries.
  bool symbols(CodFile& cod) {
    size_t first = 0, last = 0;
    if (!range(DIR_LONG_SYMBOLS, "long symbol table", first, last)) return false;
    for (size_t n = first; n != 0 && n <= last; ++n) {
      std::span<const uint8_t> b = block(n);
      for (size_t at = 0; at < BLOCK && b[at] != 0;) {
        const size_t length = b[at];
        // The 6 bytes are the type and the value. Checking before the reads below keeps them all
        // inside the block.
        if (at + 1 + length + 6 > BLOCK) {
          error = "symbol at byte " + std::to_string(at) + " of block " + std::to_string(n) + " runs past its block";
          return false;
        }
        Symbol s;
        s.name.assign(reinterpret_cast<const char*>(&b[at + 1]), length);
        s.type = le16(b, at + 1 + length);
        s.value = be32(b, at + 3 + length);
        cod.symbols.push_back(std::move(s));
        // With a 5-letter name at byte 0, the type is at 6, the value at 8 and the next entry at
        // 12.
        at += 1 + length + 6;
      }
    }
    return true;
  }
};

}  // namespace

std::optional<uint16_t> CodFile::word(uint32_t address) const {
  return address < code.size() ? code[address] : std::nullopt;
}

const Line* CodFile::line_at(uint32_t address) const {
  const auto it = first_code_row_.find(address);
  return it == first_code_row_.end() ? nullptr : &lines[it->second];
}

const Line* CodFile::caller_line_at(uint32_t address) const {
  const auto it = macro_call_row_.find(address);
  return it == macro_call_row_.end() ? line_at(address) : &lines[it->second];
}

std::optional<Landing> CodFile::breakpoint_at(uint16_t file, uint16_t line) const {
  const auto it = runs_.lower_bound({file, line});
  if (it == runs_.end() || it->first.first != file) return std::nullopt;
  return Landing{it->first.second, it->second};
}

void CodFile::index() {
  first_code_row_.clear();
  macro_call_row_.clear();
  runs_.clear();
  const auto runs_at = [&](const Line& l) {
    if (l.address >= PROGRAM_END) return;
    std::vector<uint16_t>& at = runs_[{l.file, l.line}];
    if (std::find(at.begin(), at.end(), l.address) == at.end()) at.push_back(l.address);
  };
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].code) {
      first_code_row_.emplace(lines[i].address, i);
      runs_at(lines[i]);
    }
  // A macro's call assembles nothing on its own row; its body's rows, at the call's address,
  // belong to the file that defines the macro. So a row without code whose address lies
  // between its own file's code before and after it is a call, and a breakpoint on it belongs
  // before the body, not at the caller's next line. (gplink lists the body's rows apart from
  // the call; a row before a file's first code, such as its include lines, is none.)
  std::vector<std::optional<uint32_t>> before(lines.size()), after(lines.size()), last(files.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    before[i] = last[lines[i].file];
    if (lines[i].code) last[lines[i].file] = lines[i].address;
  }
  std::fill(last.begin(), last.end(), std::nullopt);
  for (size_t i = lines.size(); i-- > 0;) {
    after[i] = last[lines[i].file];
    if (lines[i].code) last[lines[i].file] = lines[i].address;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.code || !before[i] || !after[i] || !(*before[i] < l.address && l.address < *after[i]) ||
        !first_code_row_.count(l.address))
      continue;
    runs_at(l);
    macro_call_row_.emplace(l.address, i);
  }
}

std::optional<uint16_t> CodFile::file_index(const std::string& path) const {
  namespace fs = std::filesystem;
  // An exact match anywhere in the list beats a match by bare file name, which ignores folders and
  // so picks the first of two files with the same name.
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i] == path) return uint16_t(i);
  // The .cod keeps names as the assembler was given them (often without a folder, and on
  // Windows in any case); an editor gives full paths.
  const std::string name = lower(fs::path(path).filename().string());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string own = files[i];
    // Where a backslash is not a path separator, filename() would otherwise return the whole
    // stored name, folders included.
    std::replace(own.begin(), own.end(), '\\', '/');
    if (lower(fs::path(own).filename().string()) == name) return uint16_t(i);
  }
  return std::nullopt;
}

const Symbol* CodFile::symbol(const std::string& name) const {
  for (const Symbol& s : symbols)
    if (s.name == name) return &s;
  // Case is ignored only after the exact pass fails, so symbols differing only in case can each be
  // found by their exact spelling.
  const std::string wanted = lower(name);
  for (const Symbol& s : symbols)
    if (lower(s.name) == wanted) return &s;
  return nullptr;
}

const Symbol* CodFile::label_at(uint32_t address) const {
  // The type test matters because a symbol of another type can hold the same number without being
  // a place in the program.
  for (const Symbol& s : symbols)
    if (s.type == SYM_ADDRESS && s.value == address) return &s;
  return nullptr;
}

std::optional<CodFile> parse(std::span<const uint8_t> bytes, std::string& error) {
  if (bytes.size() < BLOCK) {
    error = "too short for a .cod file (" + std::to_string(bytes.size()) + " bytes, a directory block is 512)";
    return std::nullopt;
  }
  CodFile cod;
  Reader r{bytes, error};
  cod.compiler = pascal(bytes, DIR_COMPILER, COMPILER_SIZE);
  cod.processor = pascal(bytes, DIR_PROCESSOR, PROCESSOR_SIZE);
  if (!r.code(cod) || !r.names(cod) || !r.lines(cod) || !r.symbols(cod)) return std::nullopt;
  if (cod.files.empty() && !cod.lines.empty()) {
    error = "the line table has rows but the file names no source file";
    return std::nullopt;
  }
  cod.index();
  return cod;
}

std::optional<CodFile> load(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = platform::native_path(path);
  if (!fs::is_regular_file(file, ec)) {
    error = "'" + path + "' is not a readable regular file";
    return std::nullopt;
  }
  // The size is checked before reading, which bounds the memory used for the buffer.
  const auto size = fs::file_size(file, ec);
  if (ec || size > MAX_FILE_SIZE) {
    error = "'" + path + "' is larger than a .cod file can be (16 MiB)";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, so it is caught here too.
  if (!in.good() && !in.eof()) {
    error = "cannot read '" + path + "'";
    return std::nullopt;
  }
  std::optional<CodFile> cod = parse(bytes, error);
  if (!cod) error = "'" + path + "': " + error;
  return cod;
}

}  // namespace cod
