/*
 * Links the file names held by a .cod file to paths on this computer, in both directions. The
 * constructor rewrites each name by the rules, lists the places it may be, looks for it there and
 * writes a note for names that are cut or missing. path then turns a file index into a path, and
 * file_of turns an editor's path into an index. file_of may store the editor's path for a cut
 * name, so it changes what later calls of both methods return.
 */
#include "source_map.h"

#include <algorithm>
#include <cctype>

#include "platform/paths.h"

namespace dap {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives two spellings of one path the same text, resolving links and dots for the part that
// exists. If that fails, the path is tidied as text alone.
std::string normal(const std::string& path) {
  std::error_code ec;
  const fs::path p = platform::native_path(path);
  const fs::path canonical = fs::weakly_canonical(p, ec);
  return (ec ? p.lexically_normal() : canonical).string();
}

bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(platform::native_path(path), ec);
}

// The one regular file whose path begins with a name cut short, if there is exactly one in the
// folder the cut ends in.
std::optional<std::string> completed(const std::string& cut) {
  const fs::path p = platform::native_path(cut);
  const std::string start = p.filename().string();
  std::optional<std::string> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(p.parent_path(), ec)) {
    if (!e.path().filename().string().starts_with(start)) continue;
    // A second entry with the same beginning, or a folder with it, makes the answer uncertain, so
    // nothing is returned.
    if (found || !e.is_regular_file(ec)) return std::nullopt;
    found = e.path().string();
  }
  return found;
}

}  // namespace

SourceMap::SourceMap(std::vector<std::string> names, std::vector<fs::path> bases, std::vector<Rule> rules) {
  for (std::string& name : names) {
    Source s;
    // Measured before the rules change the length. A name of exactly NAME_LIMIT characters may be
    // whole, yet it counts as cut.
    s.cut = name.size() >= NAME_LIMIT;
    s.name = name;
#ifndef _WIN32
    std::replace(name.begin(), name.end(), '\\', '/');  // a .cod written on Windows
#endif
    // The first matching rule wins and the rest are not tried. Example: from "fw/" to "src/" turns
    // "fw/main.asm" into "src/main.asm".
    for (const Rule& r : rules)
      if (!r.from.empty() && name.starts_with(r.from)) {
        name = r.to + name.substr(r.from.size());
        break;
      }
    if (platform::native_path(name).is_absolute())
      s.tried.push_back(fs::path(platform::native_path(name)).lexically_normal().string());
    else
      for (const fs::path& base : bases) s.tried.push_back((base / platform::native_path(name)).lexically_normal().string());
    for (const std::string& t : s.tried)
      if (regular_file(t)) {
        s.found = t;
        break;
      }
    // An exact match in any base comes before a completed name, so a whole name of 63 characters
    // is found as it stands.
    if (!s.found && s.cut)
      for (const std::string& t : s.tried)
        if ((s.found = completed(t))) break;
    if (s.cut)
      notes_.push_back("the .cod file holds '" + s.name + "' cut at " + std::to_string(NAME_LIMIT) + " characters by gpasm: " +
                       (s.found ? "taken for " + *s.found
                                : std::string("its file is known once a breakpoint is set in it (a shorter path, or "
                                              "'sourceMap', avoids the cut)")));
    else if (!s.found) {
      std::string where;
      for (const std::string& t : s.tried) where += (where.empty() ? "" : ", ") + t;
      notes_.push_back("the .cod file names '" + s.name + "', which is not at " + where +
                       ": give 'sourceRoot' (the folder gpasm ran in) or 'sourceMap'");
    }
    sources_.push_back(std::move(s));
  }
}

std::string SourceMap::path(uint16_t file) const {
  // at() throws std::out_of_range for an index the .cod did not list.
  const Source& s = sources_.at(file);
  if (s.found) return *s.found;
  return s.tried.empty() ? s.name : s.tried.front();
}

std::optional<uint16_t> SourceMap::file_of(const std::string& editor_path) {
  const std::string wanted = normal(editor_path);
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].found && normal(*sources_[i].found) == wanted) return uint16_t(i);
  std::optional<uint16_t> by_cut;
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (!sources_[i].cut || sources_[i].found) continue;
    for (const std::string& t : sources_[i].tried)
      if (editor_path.starts_with(t) || wanted.starts_with(t)) {
        // The same source may match through several bases, so just a different index counts as a
        // conflict.
        if (by_cut && *by_cut != i) return std::nullopt;  // two names cut alike: either could be it
        by_cut = uint16_t(i);
      }
  }
  if (by_cut) {
    // From now on path() returns this file, and the exact comparison at the top finds it directly.
    sources_[*by_cut].found = editor_path;
    return by_cut;
  }
  // A name as the assembler was given it (often without a folder, and on Windows in any case)
  // that was found nowhere: the editor's file of that name.
  const std::string name = lower(platform::native_path(editor_path).filename().string());
  // The last resort ignores folders, so the lowest index wins when two sources share a file name.
  // Cut names are left out because their file name is incomplete.
  for (size_t i = 0; i < sources_.size(); ++i)
    if (!sources_[i].cut && lower(platform::native_path(path(uint16_t(i))).filename().string()) == name) return uint16_t(i);
  return std::nullopt;
}

}  // namespace dap
