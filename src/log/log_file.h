#pragma once
// A file the log lines go to as they are written: the one the user names (vuv --log-file) and
// the session log VUV keeps of every run, which Save log reads back whole.
//
// Each file gets a date line before its first line and whenever the date changes, and is
// flushed after every line, so that it holds every line up to a crash. A file with a bound is
// moved aside to PATH.1 (replacing an older one) before a write would take it past the bound,
// and begun again: a run keeps its newest lines within two bounds.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace logging {

class LogFile {
public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Appends to the regular file at path from now on; bound 0: none. False, with the reason in
  // *error, when it cannot be opened for appending.
  bool open(const std::string& path, uint64_t bound, std::string* error);
  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  // Appends shown (whole lines, each ended by "\n"), after day when that is not the date line
  // the file had last ("" for a clock without a date). False, with the system's error number in
  // *error, when the write or its flush failed.
  bool write(const std::string& day, std::string_view shown, int* error);

  // What this object wrote, read back: PATH.1's lines (when it moved the file aside) and
  // PATH's, after a line saying how many older lines went beyond the bound when it moved it
  // aside more than once. False, with the reason in *error, when a file cannot be read.
  bool read_back(std::string* text, std::string* error) const;

private:
  bool rotate(int* error);

  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t bound_ = 0;
  uint64_t size_ = 0;         // bytes in PATH
  uint64_t start_ = 0;        // where this object's lines begin in PATH (or PATH.1 once moved)
  int rotations_ = 0;
  uint64_t lines_ = 0;        // lines in PATH written by this object
  uint64_t aside_lines_ = 0;  // lines in PATH.1
  uint64_t lost_lines_ = 0;   // lines in the files PATH.1 replaced
  std::string day_;           // the date line the file had last
};

// The path for a new session log in folder, named by the date, time and process
// ("session-20270105-001200-4242.log", so that names sort by age); the files of the oldest
// sessions beyond the newest keep - 1 are removed first, so that the folder holds at most
// keep sessions.
std::string new_session_log_path(const std::string& folder, int keep);

}  // namespace logging
