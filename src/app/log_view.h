#pragma once
// The log pane of the main window: a read-only text view kept in step with the pane's text.
// Lines from any thread reach it through the window's synchronous call, so they keep their
// order and are dropped once the window has closed.

#include <QFile>
#include <QPlainTextEdit>

#include <memory>

#include "log/log_pane.h"
#include "platform/message_window.h"

class LogView : public logging::LogPane {
public:
  // echo_stdout: also write what each call shows to stdout (vuv --log-stdout).
  LogView(QPlainTextEdit* edit, platform::MessageWindow& window, bool echo_stdout);
  // Also appends what each call shows to the file at path from now on (vuv --log-file); false,
  // with the reason in error, when it cannot be opened for appending.
  bool open_log_file(const QString& path, QString* error);
  // What the pane shows, line by line, each line ended by "\n".
  std::string shown_text() const;

  void append_line(std::string_view line, int line_limit) override;
  void set_text(std::string_view text) override;
  std::string text() const override;
  int line_count() const override;

private:
  void append_here(std::string_view line, int line_limit);
  void scroll_to_end();
  void echo(std::string_view raw, char previous_last);

  QPlainTextEdit* edit_;
  platform::MessageWindow& window_;
  bool echo_stdout_;
  std::unique_ptr<QFile> log_file_;
  logging::PaneText text_;  // touched only on the window's thread
};
