#pragma once
// Where the source files a .cod names are on this computer. gpasm writes each name as it was
// given, relative to the folder it ran in (not the .cod's), and cuts it at 63 characters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dap {

class SourceMap {
public:
  // A name that begins with `from` begins with `to` on this computer.
  struct Rule {
    std::string from, to;
  };

  SourceMap() = default;
  // Each relative name is looked for in the bases in turn (the first where it is a file wins);
  // the rules are applied to a name first.
  SourceMap(std::vector<std::string> names, std::vector<std::filesystem::path> bases, std::vector<Rule> rules);

  // The path of file i: where it was found; else where a name cut short was matched by an
  // editor's path; else the name in the first base.
  std::string path(uint16_t file) const;
  // The file an editor's path names: the file found there, or the one whose cut name it
  // begins with (remembered for path()), or one of the same file name (in any case).
  std::optional<uint16_t> file_of(const std::string& editor_path);
  // What the debug console is told: each name not found, each name cut short.
  const std::vector<std::string>& notes() const { return notes_; }

  static constexpr size_t NAME_LIMIT = 63;  // gpasm keeps this many characters of a name

private:
  struct Source {
    std::string name;                  // as the .cod holds it
    std::vector<std::string> tried;    // where it may be, in order of the bases
    std::optional<std::string> found;  // a file that is there
    bool cut = false;
  };
  std::vector<Source> sources_;
  std::vector<std::string> notes_;
};

}  // namespace dap
