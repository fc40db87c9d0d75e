/*
 * Turns a change of a file's last-write time into a single download signal, given when a countdown
 * stands at 1. Each tick lowers the countdown, then compares the file's time with the stored one,
 * then tests both conditions, so a change seen in the tick that reaches 1 still counts.
 */
#include "image/file_watch.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace image {

#ifdef _WIN32
// The C runtime's file times (which std::filesystem reads on Windows) keep whole seconds: two
// saves within a second would look like one.
std::optional<FileTime> last_write_time_utc(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  SYSTEMTIME utc;
  if (!GetFileAttributesExW(platform::native_path(path).c_str(), GetFileExInfoStandard, &data) ||
      !FileTimeToSystemTime(&data.ftLastWriteTime, &utc))
    return std::nullopt;
  return FileTime{utc.wYear, utc.wMonth, utc.wDayOfWeek, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds};
}
#else
std::optional<FileTime> last_write_time_utc(const std::string& path) {
  using namespace std::chrono;
  // With an error code, a missing file yields no time instead of an exception.
  std::error_code error;
  std::filesystem::file_time_type written =
      std::filesystem::last_write_time(platform::native_path(path), error);
  if (error) return std::nullopt;
  auto since_epoch = time_point_cast<milliseconds>(file_clock::to_sys(written));
  // floor rounds down even before 1970, so the time of day left over is never negative.
  sys_days day = floor<days>(since_epoch);
  year_month_day date(day);
  hh_mm_ss<milliseconds> time(since_epoch - day);
  FileTime t;
  t.year = uint16_t(int(date.year()));
  t.month = uint16_t(unsigned(date.month()));
  t.day_of_week = uint16_t(weekday(day).c_encoding());
  t.day = uint16_t(unsigned(date.day()));
  t.hour = uint16_t(time.hours().count());
  t.minute = uint16_t(time.minutes().count());
  t.second = uint16_t(time.seconds().count());
  t.millisecond = uint16_t(time.subseconds().count());
  return t;
}
#endif

bool FileWatch::tick(bool link_active, const std::string& path) {
  count_down();
  check_file(link_active, path);
  return download_due();
}

void FileWatch::count_down() {
  if (download_countdown_ != 0) --download_countdown_;
}

void FileWatch::check_file(bool link_active, const std::string& path) {
  // The stored time stays as it was without a link, so a change made meanwhile can be noticed once
  // the link is back.
  if (!link_active) return;
  std::optional<FileTime> now = source_(path);
  if (!now) return;
  // The first time read counts as a change, since nothing is stored yet.
  bool moved = !file_time_ || now->minute != file_time_->minute || now->second != file_time_->second ||
               now->millisecond != file_time_->millisecond;
  if (!moved) return;
  file_time_ = now;
  file_changed_ = true;
}

bool FileWatch::download_due() {
  // Set to 3, the countdown reads 1 on the second tick. If no change is noticed by then, the next
  // tick takes it to 0 and later changes wait for a new countdown.
  if (download_countdown_ != 1 || !file_changed_) return false;
  download_countdown_ = 0;
  file_changed_ = false;
  return true;
}

}  // namespace image
