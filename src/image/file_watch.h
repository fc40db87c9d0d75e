#pragma once
// The file-watch duty of the main window's 100 ms timer: notices when the emulation file's
// last-write time moves, and says when a noticed change should start a download. The window
// calls it on the user-interface thread; nothing here locks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace image {

// A calendar time in UTC.
struct FileTime {
  uint16_t year = 0, month = 0, day_of_week = 0, day = 0;
  uint16_t hour = 0, minute = 0, second = 0, millisecond = 0;

  bool operator==(const FileTime&) const = default;
};

// The last-write time of the file at path (UTF-8), or nothing when it cannot be read.
using FileTimeSource = std::function<std::optional<FileTime>(const std::string& path)>;

// The file system's answer.
std::optional<FileTime> last_write_time_utc(const std::string& path);

class FileWatch {
public:
  explicit FileWatch(FileTimeSource source = last_write_time_utc) : source_(std::move(source)) {}

  // One tick: count_down, check_file, then download_due. True: start the download now.
  bool tick(bool link_active, const std::string& path);

  // The tick's three steps, for a caller that has work of its own between them.
  void count_down();
  // While the emulator is connected, records a change of minute, second or millisecond (the
  // rest of the time takes no part, so a change of whole hours goes unnoticed).
  void check_file(bool link_active, const std::string& path);
  // True once, when the countdown has reached 1 with a change noticed; clears both.
  bool download_due();

  // Nothing arms the countdown by default, so a noticed change starts nothing until a caller
  // sets it; the download start sets it to 0.
  void set_download_countdown(int ticks) { download_countdown_ = ticks; }
  int download_countdown() const { return download_countdown_; }
  bool file_changed() const { return file_changed_; }
  const std::optional<FileTime>& file_time() const { return file_time_; }

private:
  FileTimeSource source_;
  std::optional<FileTime> file_time_;
  bool file_changed_ = false;
  int download_countdown_ = 0;
};

}  // namespace image
