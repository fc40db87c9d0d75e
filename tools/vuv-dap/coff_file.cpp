/*
 * Turns a COFF image into the symbol rows that the .cod reader also uses. load_symbols bounds the
 * file's size, reads it whole and passes the bytes to symbols, which checks the header, the
 * section headers and the table's extent before it walks the entries. Section flags are collected
 * first, because a symbol's type depends on the section it names. A failure gives nullopt and a
 * reason in error.
 */
#include "coff_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace coff {
namespace {

constexpr uint16_t MAGIC_V1 = 0x1234, MAGIC_V2 = 0x1240;  // gputils' two formats
constexpr size_t FILE_HEADER = 20, SECTION_HEADER = 40;
constexpr size_t MAX_FILE_SIZE = 16u << 20;

// Section flags and storage classes that matter here.
constexpr uint32_t STYP_TEXT = 0x20, STYP_DATA = 0x40, STYP_BSS = 0x80;
constexpr int16_t N_ABS = -1;
constexpr int8_t C_EXT = 2, C_STAT = 3, C_LABEL = 6;

// No bounds check here: the caller must already know that the bytes read lie inside b. The low
// byte comes first, so 34 12 reads as 0x1234.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return uint32_t(le16(b, at) | uint32_t(le16(b, at + 2)) << 16); }

}  // namespace

std::optional<std::vector<cod::Symbol>> symbols(std::span<const uint8_t> b, std::string& error) {
  if (b.size() < FILE_HEADER) {
    error = "too short for a COFF file (" + std::to_string(b.size()) + " bytes)";
    return std::nullopt;
  }
  const uint16_t magic = le16(b, 0);
  if (magic != MAGIC_V1 && magic != MAGIC_V2) {
    error = "not a gputils COFF file (magic number " + std::to_string(magic) + ")";
    return std::nullopt;
  }
  // Version 2 widens a symbol's type to 32 bits.
  const size_t entry = magic == MAGIC_V2 ? 20 : 18, type_size = magic == MAGIC_V2 ? 4 : 2;
  const size_t sections = le16(b, 2), table = le32(b, 8), count = le32(b, 12), optional = le16(b, 16);
  const size_t headers = FILE_HEADER + optional;
  if (headers + sections * SECTION_HEADER > b.size()) {
    error = "its " + std::to_string(sections) + " section headers run past the end of the file";
    return std::nullopt;
  }
  // The first test keeps the subtraction from wrapping, and dividing avoids a product that a huge
  // count could overflow. With 100 bytes left and 18-byte entries, at most 5 fit.
  if (table > b.size() || count > (b.size() - table) / entry) {
    error = "its symbol table (" + std::to_string(count) + " entries at byte " + std::to_string(table) +
            ") runs past the end of the file";
    return std::nullopt;
  }
  const size_t strings = table + count * entry;
  std::vector<uint32_t> flags(sections);
  for (size_t i = 0; i < sections; ++i) flags[i] = le32(b, headers + i * SECTION_HEADER + 36);

  std::vector<cod::Symbol> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = table + i * entry;
    std::string name;
    // Four zero bytes mean that the next four hold an offset counted from the start of the string
    // table.
    if (le32(b, at) == 0) {  // a long name, in the string table after the symbols
      const size_t from = strings + le32(b, at + 4);
      size_t end = from;
      while (end < b.size() && b[end] != 0) ++end;
      // A name with no zero byte before the end of the file is refused too, not cut short.
      if (from >= b.size() || end >= b.size()) {
        error = "symbol " + std::to_string(i) + "'s name is past the end of the file";
        return std::nullopt;
      }
      name.assign(reinterpret_cast<const char*>(&b[from]), end - from);
    } else {
      // A name of exactly eight characters has no terminating zero, hence the bound.
      for (size_t c = 0; c < 8 && b[at + c] != 0; ++c) name += char(b[at + c]);
    }
    const uint32_t value = le32(b, at + 8);
    const int16_t section = int16_t(le16(b, at + 12));
    // The wider type moves this byte from offset 16 to 18, and the auxiliary count after it from
    // 17 to 19.
    const int8_t storage = int8_t(b[at + 14 + type_size]);
    const size_t aux = b[at + 15 + type_size];
    // Done before any continue, so a symbol left out takes its auxiliary entries with it: at i = 5
    // with two of them, the next entry read is 8.
    i += aux;  // auxiliary entries describe the one before them
    if (storage != C_EXT && storage != C_STAT && storage != C_LABEL) continue;
    uint16_t type = 0;
    // Section numbers count from 1, so section 3 looks up flags[2]; 0 and negatives other than
    // N_ABS reach the final else.
    if (section == N_ABS)
      type = cod::SYM_CONSTANT;
    else if (section >= 1 && size_t(section) <= sections && (flags[section - 1] & STYP_TEXT))
      type = cod::SYM_ADDRESS;
    else if (section >= 1 && size_t(section) <= sections && (flags[section - 1] & (STYP_DATA | STYP_BSS)))
      type = cod::SYM_REGISTER;
    else
      continue;  // an external still to be placed, or a section of another kind
    out.push_back({std::move(name), type, value});
  }
  return out;
}

std::optional<std::vector<cod::Symbol>> load_symbols(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = platform::native_path(path);
  const auto size = fs::file_size(file, ec);
  if (ec || !fs::is_regular_file(file, ec) || size > MAX_FILE_SIZE) {
    error = "'" + path + "' is not a readable COFF file of at most 16 MiB";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto found = symbols(bytes, error);
  if (!found) error = "'" + path + "': " + error;
  return found;
}

}  // namespace coff
