#include "app/log_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/regular_file.h"

namespace {

constexpr const char* LOG_FILE_WRITE_FAILED = "日志文件写入失败: %s (%s)";

// A line as ui_log makes it, for one the pane says itself on the window's thread.
std::string own_line(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string own_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = format_log_message(format, args);
  va_end(args);
  return make_log_line(platform::local_time(), message);
}

}  // namespace

LogView::LogView(platform::Dialog& dialog, int control, platform::MessageWindow& window, bool echo_stdout)
    : dialog_(dialog), control_(control), window_(window), echo_stdout_(echo_stdout) {}

LogView::~LogView() {
  if (log_file_) std::fclose(log_file_);
}

void LogView::append_line(std::string_view line, int line_limit) {
  std::string copy(line);
  window_.call([&] { append_here(copy, line_limit); });
}

std::string date_line(const platform::LocalTime& time) {
  if (time.year == 0) return {};
  char line[40];
  std::snprintf(line, sizeof line, "---- %04d-%02d-%02d ----", time.year % 10000, time.month % 100, time.day % 100);
  return line;
}

void LogView::note_date(size_t offset) {
  const std::string line = date_line(platform::local_time());
  if (line.empty() || (!days_.empty() && days_.back().line == line)) return;
  days_.push_back({offset, line});
}

void LogView::append_here(std::string_view line, int line_limit) {
  char previous_last = text_.raw().empty() ? 0 : text_.raw().back();
  const size_t offset = text_.raw().size();
  if (text_.append(line, line_limit)) {
    days_.clear();  // emptied first: the line is the pane's first
    note_date(0);
    dialog_.set_text(control_, logging::PaneText::visible(text_.raw()));
    previous_last = 0;
  } else {
    note_date(offset);
    dialog_.append_text(control_, logging::PaneText::visible(line, previous_last));
  }
  echo(line, previous_last);
}

void LogView::set_text(std::string_view text) {
  std::string copy(text);
  window_.call([&] {
    text_.set(copy);
    days_.clear();
    note_date(0);
    dialog_.set_text(control_, logging::PaneText::visible(copy));
    echo(copy, 0);
  });
}

bool LogView::open_log_file(const std::string& path, std::string* error) {
  std::FILE* file = platform::open_regular_file(path, platform::OutputFile::Append, error);
  if (!file) return false;
  if (log_file_) std::fclose(log_file_);
  log_file_ = file;
  log_path_ = path;
  file_failing_ = false;
  return true;
}

std::string LogView::shown_text() const {
  std::string shown = logging::PaneText::visible(text());
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  return shown;
}

std::string LogView::dated_text() const {
  std::string raw;
  std::vector<DayMark> days;
  window_.call([&] {
    raw = text_.raw();
    days = days_;
  });
  std::string dated;
  size_t from = 0;
  for (const DayMark& day : days) {
    const size_t at = std::min(day.offset, raw.size());
    dated += logging::PaneText::visible(raw.substr(from, at - from));
    if (!dated.empty() && dated.back() != '\n') dated += '\n';
    dated += day.line + "\n";
    from = at;
  }
  dated += logging::PaneText::visible(raw.substr(from));
  if (!dated.empty() && dated.back() != '\n') dated += '\n';
  return dated;
}

std::string LogView::text() const {
  std::string result;
  window_.call([&] { result = text_.raw(); });
  return result;
}

int LogView::line_count() const {
  int result = 0;
  window_.call([&] { result = text_.line_count(); });
  return result;
}

void LogView::echo(std::string_view raw, char previous_last) {
  if (!echo_stdout_ && !log_file_) return;
  std::string shown = logging::PaneText::visible(raw, previous_last);
  if (shown.empty() || shown.back() != '\n') shown += '\n';
  if (echo_stdout_) {
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  }
  if (log_file_) {
    const std::string day = date_line(platform::local_time());
    if (!day.empty() && day != file_day_) {
      file_day_ = day;
      std::fprintf(log_file_, "%s\n", day.c_str());
    }
    // Flushed at once, so that the file holds every line up to a crash.
    std::fwrite(shown.data(), 1, shown.size(), log_file_);
    const bool written = std::fflush(log_file_) == 0 && !std::ferror(log_file_);
    const int error = errno;
    std::clearerr(log_file_);
    // Said once, not for every line that follows (the line saying it fails the same way).
    if (!written && !file_failing_) {
      file_failing_ = true;
      append_here(own_line(LOG_FILE_WRITE_FAILED, log_path_.c_str(), std::strerror(error)), UI_LOG_LINE_LIMIT);
    }
    if (written) file_failing_ = false;
  }
}
