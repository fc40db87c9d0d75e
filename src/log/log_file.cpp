#include "log/log_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define vuv_process_id _getpid
#else
#include <unistd.h>
#define vuv_process_id getpid
#endif

#include "i18n/i18n.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace logging {
namespace {

// The first line of a session read back after its oldest lines went past the bound.
constexpr const char* LINES_BEYOND_BOUND = "（更早的%u行超出会话日志的大小上限，已删除）";

bool read_from(const std::string& path, uint64_t from, std::string* text, std::string* error) {
  std::FILE* file = platform::open_file(path, "rb");
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  std::string content;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int failure = errno;
  std::fclose(file);
  if (failed) {
    *error = std::strerror(failure);
    return false;
  }
  text->append(content, size_t(std::min<uint64_t>(from, content.size())));
  return true;
}

}  // namespace

LogFile::~LogFile() {
  if (file_) std::fclose(file_);
}

bool LogFile::open(const std::string& path, uint64_t bound, std::string* error) {
  std::FILE* file = platform::open_regular_file(path, platform::OutputFile::Append, error);
  if (!file) return false;
  if (file_) std::fclose(file_);
  file_ = file;
  path_ = path;
  bound_ = bound;
  std::fseek(file_, 0, SEEK_END);
  const long at = std::ftell(file_);
  size_ = start_ = at > 0 ? uint64_t(at) : 0;
  rotations_ = 0;
  lines_ = aside_lines_ = lost_lines_ = 0;
  day_.clear();
  return true;
}

bool LogFile::rotate(int* error) {
  std::fclose(file_);
  file_ = nullptr;
  std::string reason;
  const bool moved = platform::replace_file(path_, path_ + ".1", &reason);
  std::string open_error;
  file_ = platform::open_regular_file(path_, platform::OutputFile::Append, &open_error);
  if (!file_) {
    *error = errno != 0 ? errno : EIO;
    return false;
  }
  std::fseek(file_, 0, SEEK_END);
  const long at = std::ftell(file_);
  size_ = at > 0 ? uint64_t(at) : 0;
  if (moved) {
    lost_lines_ += aside_lines_;
    aside_lines_ = lines_;
    lines_ = 0;
    ++rotations_;
    if (rotations_ > 1) start_ = 0;  // the file moved aside now was begun by this object
  }
  day_.clear();  // the new file starts with its date
  return true;
}

bool LogFile::write(const std::string& day, std::string_view shown, int* error) {
  if (!file_) return false;
  const bool new_day = !day.empty() && day != day_;
  const uint64_t length = shown.size() + (new_day ? day.size() + 1 : 0);
  if (bound_ != 0 && size_ > 0 && size_ + length > bound_ && !rotate(error)) return false;
  std::string text;
  if (!day.empty() && day != day_) {
    day_ = day;
    text = day + "\n";
  }
  text.append(shown);
  const size_t written = std::fwrite(text.data(), 1, text.size(), file_);
  size_ += written;
  lines_ += uint64_t(std::count(text.begin(), text.begin() + ptrdiff_t(written), '\n'));
  const bool ok = written == text.size() && std::fflush(file_) == 0 && !std::ferror(file_);
  *error = ok ? 0 : errno;
  std::clearerr(file_);
  return ok;
}

bool LogFile::read_back(std::string* text, std::string* error) const {
  text->clear();
  if (path_.empty()) return false;
  if (rotations_ > 1) {
    char line[200];
    std::snprintf(line, sizeof line, i18n::tr(LINES_BEYOND_BOUND), unsigned(lost_lines_));
    *text = std::string(line) + "\n";
  }
  if (rotations_ > 0 && !read_from(path_ + ".1", start_, text, error)) return false;
  return read_from(path_, rotations_ > 0 ? 0 : start_, text, error);
}

std::string new_session_log_path(const std::string& folder, int keep) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::string> sessions;
  for (fs::directory_iterator it(platform::native_path(folder), error), end; !error && it != end; it.increment(error)) {
    const std::string name = platform::utf8_path(it->path().filename());
    if (name.starts_with("session-") && name.ends_with(".log")) sessions.push_back(name);
  }
  std::sort(sessions.begin(), sessions.end());
  for (size_t i = 0; i + size_t(std::max(keep - 1, 0)) < sessions.size(); ++i) {
    const fs::path old = platform::native_path(folder + "/" + sessions[i]);
    fs::remove(old, error);
    fs::remove(fs::path(old) += ".1", error);
  }
  const platform::LocalTime now = platform::system_local_time();
  char name[64];
  std::snprintf(name, sizeof name, "session-%04d%02d%02d-%02d%02d%02d", now.year % 10000, now.month % 100, now.day % 100,
                now.hour % 100, now.minute % 100, now.second % 100);
  return folder + "/" + name + "-" + std::to_string(vuv_process_id()) + ".log";
}

}  // namespace logging
