/*
 * Keeps the log pane's raw text, its on-screen control and the copies on stdout and in up to two
 * files in step. A line from another thread goes through the window's call to append_here, which
 * updates the text and the control and then echoes the line to the other outputs. Reads of the
 * pane text take the same route, so the text, its day marks and the dropped count are used on one
 * thread. A failed file write reports itself by appending a line to this same pane, so echoing can
 * re-enter append_here.
 */
#include "app/log_view.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/regular_file.h"
#include "platform/system_error.h"

namespace {

constexpr const char* LOG_FILE_WRITE_FAILED = "日志文件写入失败: %s (%s)";
constexpr const char* SESSION_LOG_WRITE_FAILED = "会话日志写入失败: %s (%s)";
// The pane's first line after it started again empty.
constexpr const char* LINES_LEFT_PANE = "窗格已移走较早的%u行，全部记在 %s（保存日志可存下）";
constexpr const char* LINES_LEFT_PANE_UNKEPT = "窗格已移走较早的%u行，未另存";
// A saved log's first line when it comes from the pane alone and the pane has dropped lines.
constexpr const char* LINES_NOT_SAVED = "（更早的%u行已移出窗格，未存下）";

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

LogView::~LogView() = default;

void LogView::append_line(std::string_view line, int line_limit) {
  std::string copy(line);
  window_.call([&] { append_here(copy, line_limit); });
}

std::string date_line(const platform::LocalTime& time) {
  if (time.year == 0) return {};
  char line[40];
  std::snprintf(line, sizeof line, "---- %04d-%02d-%02d ----", time.year % 10000, time.month % 100, time.day % 100);
  // Gives 20 characters, such as "---- 2026-12-15 ----"; the remainders above keep the fields
  // short enough for the buffer.
  return line;
}

// Adds a mark only when the date differs from the last mark's, so days_ holds one entry per run of
// same-day lines. The offset is the raw text's size before the line went in, which is where
// dated_text cuts.
void LogView::note_date(size_t offset) {
  const std::string line = date_line(platform::local_time());
  if (line.empty() || (!days_.empty() && days_.back().line == line)) return;
  days_.push_back({offset, line});
}

// The session log is named in preference to the log file when both are open.
std::string LogView::dropped_note() const {
  const logging::LogFile& kept = session_log_.is_open() ? session_log_ : log_file_;
  return kept.is_open() ? own_line(LINES_LEFT_PANE, unsigned(dropped_), kept.path().c_str()) : own_line(LINES_LEFT_PANE_UNKEPT, unsigned(dropped_));
}

void LogView::append_here(std::string_view line, int line_limit) {
  // Read before the append, because afterwards the last character would be the new line's own.
  char previous_last = text_.raw().empty() ? 0 : text_.raw().back();
  const size_t offset = text_.raw().size();
  // Tested before the new line goes in: with a limit of 100, a count of 100 still appends and 101
  // starts the pane again.
  if (text_.line_count() > line_limit) {
    // The pane starts again with a line saying what it dropped (the files have every line).
    dropped_ += uint64_t(text_.line_count() - 1 - (note_in_pane_ ? 1 : 0));
    text_.set(dropped_note());
    note_in_pane_ = true;
    text_.append(line, line_limit);
    // The old offsets point into text that is gone; one mark at 0 now covers the note and the new
    // line.
    days_.clear();
    note_date(0);
    dialog_.set_text(control_, logging::PaneText::visible(text_.raw()));
    previous_last = 0;
  } else {
    text_.append(line, line_limit);
    note_date(offset);
    dialog_.append_text(control_, logging::PaneText::visible(line, previous_last));
  }
  // Comes after the pane is updated, so a write failure reported from here lands below the line
  // that met it.
  echo(line, previous_last);
}

void LogView::set_text(std::string_view text) {
  std::string copy(text);
  window_.call([&] {
    text_.set(copy);
    note_in_pane_ = false;
    days_.clear();
    note_date(0);
    dialog_.set_text(control_, logging::PaneText::visible(copy));
    echo(copy, 0);
  });
}

bool LogView::open_log_file(const std::string& path, std::string* error) {
  if (!log_file_.open(path, 0, error)) return false;
  // A failure of the newly opened file is then reported even if an earlier one had already been.
  file_failing_ = false;
  return true;
}

bool LogView::open_session_log(const std::string& path, uint64_t bound, std::string* error) {
  if (!session_log_.open(path, bound, error)) return false;
  session_failing_ = false;
  return true;
}

std::string LogView::saved_text() const {
  std::string text;
  std::string error;
  // A failed read-back is not reported; the pane's own lines are used instead.
  if (session_log_.is_open() && session_log_.read_back(&text, &error)) return text;
  uint64_t dropped = 0;
  window_.call([&] { dropped = dropped_; });
  std::string lost;
  if (dropped > 0) {
    lost = own_line(LINES_NOT_SAVED, unsigned(dropped));
    lost = logging::PaneText::visible(lost);
  }
  return lost + dated_text();
}

std::string LogView::shown_text() const {
  std::string shown = logging::PaneText::visible(text());
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  return shown;
}

std::string LogView::dated_text() const {
  std::string raw;
  std::vector<DayMark> days;
  // Text and marks are copied in one call, so no append can come between them and the offsets fit
  // the text.
  window_.call([&] {
    raw = text_.raw();
    days = days_;
  });
  std::string dated;
  size_t from = 0;
  for (const DayMark& day : days) {
    // Keeps the cut inside the text, since substr throws when its start is past the end. Marks at
    // 0 and 40 give the first date, bytes 0 to 39, the second date, then the rest.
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
  if (!echo_stdout_ && !log_file_.is_open() && !session_log_.is_open()) return;
  std::string shown = logging::PaneText::visible(raw, previous_last);
  // Empty text becomes a lone line end, so setting the pane to nothing still writes a blank line.
  if (shown.empty() || shown.back() != '\n') shown += '\n';
  if (echo_stdout_) {
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  }
  write_file(log_file_, file_failing_, shown);
  write_file(session_log_, session_failing_, shown);
}

void LogView::write_file(logging::LogFile& file, bool& failing, std::string_view shown) {
  if (!file.is_open()) return;
  int error = 0;
  const bool written = file.write(date_line(platform::local_time()), shown, &error);
  // Said once, not for every line that follows (the line saying it fails the same way).
  if (!written && !failing) {
    // Set before the report is appended: append_here echoes to this same file, and without the
    // flag each failing write would report itself again without end.
    failing = true;
    const char* format = &file == &session_log_ ? SESSION_LOG_WRITE_FAILED : LOG_FILE_WRITE_FAILED;
    append_here(own_line(format, file.path().c_str(), platform::errno_text(error).c_str()), UI_LOG_LINE_LIMIT);
  }
  if (written) failing = false;
}
