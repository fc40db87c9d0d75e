#include "app/log_view.h"

#include <QScrollBar>
#include <QTextCursor>

#include <cstdio>

LogView::LogView(QPlainTextEdit* edit, platform::MessageWindow& window, bool echo_stdout)
    : edit_(edit), window_(window), echo_stdout_(echo_stdout) {}

void LogView::append_line(std::string_view line, int line_limit) {
  std::string copy(line);
  window_.call([&] { append_here(copy, line_limit); });
}

void LogView::append_here(std::string_view line, int line_limit) {
  char previous_last = text_.raw().empty() ? 0 : text_.raw().back();
  if (text_.append(line, line_limit)) {
    edit_->setPlainText(QString::fromStdString(logging::PaneText::visible(text_.raw())));
    previous_last = 0;
  } else {
    QTextCursor cursor(edit_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(logging::PaneText::visible(line, previous_last)));
  }
  scroll_to_end();
  echo(line, previous_last);
}

void LogView::set_text(std::string_view text) {
  std::string copy(text);
  window_.call([&] {
    text_.set(copy);
    edit_->setPlainText(QString::fromStdString(logging::PaneText::visible(copy)));
    echo(copy, 0);
  });
}

bool LogView::open_log_file(const QString& path, QString* error) {
  auto file = std::make_unique<QFile>(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
    *error = file->errorString();
    return false;
  }
  log_file_ = std::move(file);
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

void LogView::scroll_to_end() {
  QScrollBar* bar = edit_->verticalScrollBar();
  bar->setValue(bar->maximum());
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
    log_file_->write(shown.data(), qint64(shown.size()));
    log_file_->flush();
  }
}
