#include "app/log_view.h"

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

LogView::LogView(platform::Dialog& dialog, int control, platform::MessageWindow& window, bool echo_stdout)
    : dialog_(dialog), control_(control), window_(window), echo_stdout_(echo_stdout) {}

LogView::~LogView() {
  if (log_file_) std::fclose(log_file_);
}

void LogView::append_line(std::string_view line, int line_limit) {
  std::string copy(line);
  window_.call([&] { append_here(copy, line_limit); });
}

void LogView::append_here(std::string_view line, int line_limit) {
  char previous_last = text_.raw().empty() ? 0 : text_.raw().back();
  if (text_.append(line, line_limit)) {
    dialog_.set_text(control_, logging::PaneText::visible(text_.raw()));
    previous_last = 0;
  } else {
    dialog_.append_text(control_, logging::PaneText::visible(line, previous_last));
  }
  echo(line, previous_last);
}

void LogView::set_text(std::string_view text) {
  std::string copy(text);
  window_.call([&] {
    text_.set(copy);
    dialog_.set_text(control_, logging::PaneText::visible(copy));
    echo(copy, 0);
  });
}

bool LogView::open_log_file(const std::string& path, std::string* error) {
  std::FILE* file = platform::open_file(path, "ab");
  if (!file) {
    *error = std::strerror(errno);
    return false;
  }
  if (log_file_) std::fclose(log_file_);
  log_file_ = file;
  return true;
}

std::string LogView::shown_text() const {
  std::string shown = logging::PaneText::visible(text());
  if (!shown.empty() && shown.back() != '\n') shown += '\n';
  return shown;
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
    // Flushed at once, so that the file holds every line up to a crash.
    std::fwrite(shown.data(), 1, shown.size(), log_file_);
    std::fflush(log_file_);
  }
}
