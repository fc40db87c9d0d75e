/*
 * Reads and writes single values in ini files, going through the whole file on each call and
 * keeping nothing in between. Both directions get their lines from read_lines, which lets
 * check_profile_file refuse unsuitable files before opening them, and both recognise lines with
 * section_name and key_name, so they agree on what matches. The writer encodes a value and then
 * quotes it; the reader undoes this in reverse, removing quotes before decoding. A write changes
 * the list of lines, saves it to a temporary file and moves that over the old one.
 */
#include "platform/profile.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/paths.h"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Folds ASCII letters only, independent of the locale; the bytes of other UTF-8 characters must
// match exactly.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr char ESCAPE = '\x10';  // DLE
constexpr struct {
  // ESCAPE has its own entry so that a DLE already in a value is not taken for the start of a
  // pair.
  char plain, code;
} ESCAPES[] = {{'\r', 'M'}, {'\n', 'J'}, {ESCAPE, 'P'}};

std::string encode(std::string_view value) {
  std::string out;
  for (char c : value) {
    char code = 0;
    for (const auto& e : ESCAPES)
      if (c == e.plain) code = e.code;
    if (code) {
      out += ESCAPE;
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

// A DLE that starts no known pair is kept as it is.
std::string decode(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char plain = 0;
    if (value[i] == ESCAPE && i + 1 < value.size())
      for (const auto& e : ESCAPES)
        if (value[i + 1] == e.code) plain = e.plain;
    if (plain) {
      out += plain;
      // Skips the code letter so it is not read again: DLE "M" is stored as DLE "P" "M", the first
      // two give DLE, and the "M" then stands for itself.
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

bool has_line_break(std::string_view name) { return name.find_first_of("\r\n") != std::string_view::npos; }

// The file's lines, or nothing when the file is not usable; a missing file has no lines.
std::optional<std::vector<std::string>> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  const ProfileFile file = check_profile_file(path);
  if (file == ProfileFile::missing) return lines;
  if (file != ProfileFile::usable) return std::nullopt;
  std::ifstream in(native_path(path), std::ios::binary);
  if (!in) return lines;
  // The file may have grown since it was examined: no more than the bound is ever held.
  std::string text(MAX_PROFILE_BYTES + 1, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  // The buffer is one byte larger than the bound, which tells a file of exactly 1048576 bytes,
  // accepted, from a longer one.
  if (size_t(in.gcount()) > MAX_PROFILE_BYTES) return std::nullopt;
  text.resize(size_t(in.gcount()));
  std::istringstream split(text);
  std::string line;
  while (std::getline(split, line)) {
    // Binary mode leaves the CR of a CR LF ending in place, so it is taken off here; a rewritten
    // file then has LF endings throughout.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Quotes that the reader's trimming and quote removal take off again.
std::string protect(std::string value) {
  // A value "a" that includes its quotes gains a second pair, and the reader removes just the
  // outer one. A lone quote character is too short to count as quoted and is stored bare.
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  if (!value.empty() && (quoted || is_blank(value.front()) || is_blank(value.back()))) return '"' + value + '"';
  return value;
}

// "[name]" -> name; anything else -> nullopt.
std::optional<std::string_view> section_name(std::string_view line) {
  line = trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  // Text after the first "]" is ignored, so "[ a ] x" names section a.
  auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trim(line.substr(1, close - 1));
}

// "key=value" -> key; comments and other lines -> nullopt.
std::optional<std::string_view> key_name(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == ';') return std::nullopt;
  // The first "=" divides the line, here and in read_profile_string: "a = b=c" has key a and value
  // b=c.
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(line.substr(0, eq));
}

}  // namespace

ProfileFile check_profile_file(const std::string& path) {
  std::error_code error;
  const std::filesystem::path file = native_path(path);
  // status follows links, so a link to a regular file passes as one.
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status)) return ProfileFile::missing;
  if (!std::filesystem::is_regular_file(status)) return ProfileFile::not_a_file;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return ProfileFile::missing;
  return size > MAX_PROFILE_BYTES ? ProfileFile::too_large : ProfileFile::usable;
}

std::string read_profile_string(const std::string& path, std::string_view section, std::string_view key,
                                std::string_view fallback) {
  const std::optional<std::vector<std::string>> lines = read_lines(path);
  if (!lines) return std::string(fallback);
  bool in_section = false;
  for (const std::string& line : *lines) {
    if (auto name = section_name(line)) {
      // Set afresh at each header, so a section that appears twice is searched in both places and
      // the first matching key wins.
      in_section = same_name(*name, section);
      continue;
    }
    if (!in_section) continue;
    if (auto k = key_name(line); k && same_name(*k, key)) {
      std::string_view value = trim(std::string_view(line).substr(line.find('=') + 1));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return decode(value);
    }
  }
  return std::string(fallback);
}

bool write_profile_string(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view value) {
  if (has_line_break(section) || has_line_break(key)) return false;
  std::optional<std::vector<std::string>> read = read_lines(path);
  if (!read) return false;
  std::vector<std::string>& lines = *read;
  const std::string entry = std::string(key) + "=" + protect(encode(value));

  std::optional<size_t> section_line;
  std::optional<size_t> insert_at;  // after the section's last key line
  bool in_section = false;
  bool done = false;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (auto name = section_name(lines[i])) {
      // Only the first section of that name is edited. A new entry there comes before any same key
      // in a later duplicate, so the reader finds the new one.
      if (in_section) break;
      in_section = same_name(*name, section);
      // Starting at the header puts the first entry of an empty section directly below it.
      if (in_section) section_line = insert_at = i;
      continue;
    }
    if (!in_section) continue;
    // Blank lines do not move the insertion point, so the gap before the next section survives:
    // with "[a]", "x=1", "", "[b]" at 0 to 3, insert_at ends at 1 and the entry goes in at 2.
    if (!trim(lines[i]).empty()) insert_at = i;
    if (auto k = key_name(lines[i]); k && same_name(*k, key)) {
      lines[i] = entry;
      done = true;
    }
  }
  if (!done) {
    if (section_line) {
      lines.insert(lines.begin() + long(*insert_at) + 1, entry);
    } else {
      lines.push_back("[" + std::string(section) + "]");
      lines.push_back(entry);
    }
  }

  // Lies beside the target, so the move stays within one folder.
  const std::string temp = path + ".tmp";
  std::error_code ignored;
  {
    std::ofstream out(native_path(temp), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const std::string& line : lines) out << line << '\n';
    // Pushes buffered data out so that a failed write, such as on a full disk, is seen while the
    // old file is still in place.
    out.flush();
    if (!out) {
      std::filesystem::remove(native_path(temp), ignored);
      return false;
    }
  }
  // The stream's block has ended by now, closing the temporary file; Windows would refuse to move
  // it while the stream held it open.
  if (!replace_file(temp, path)) {
    std::filesystem::remove(native_path(temp), ignored);
    return false;
  }
  return true;
}

}  // namespace platform
