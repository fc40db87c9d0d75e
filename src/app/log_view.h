#pragma once
// The log pane of the main window: a read-only text control kept in step with the pane's text.
// Lines from any thread reach it through the window's synchronous call, so they keep their
// order and are dropped once the window has closed.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "log/log_file.h"
#include "log/log_pane.h"
#include "platform/dialog_window.h"
#include "platform/clock.h"
#include "platform/message_window.h"

// "---- 2026-12-15 ----" (ISO 8601), or "" for a clock without a date.
std::string date_line(const platform::LocalTime& time);

class LogView : public logging::LogPane {
public:
  // echo_stdout: also write what each call shows to stdout (vuv --log-stdout).
  LogView(platform::Dialog& dialog, int control, platform::MessageWindow& window, bool echo_stdout);
  ~LogView() override;
  // Also appends what each call shows to the file at path from now on (vuv --log-file); false,
  // with the reason in error, when it cannot be opened for appending or is not a regular file.
  // The file gets a date line (date_line) before its first line and whenever the date changes.
  // A write that fails is said once in the pane, and again only after one has worked.
  bool open_log_file(const std::string& path, std::string* error);
  // Keeps every line of the run from now on in the session log at path too, as the log file
  // (moved aside at bound bytes: logging::LogFile): what the pane drops stays there, and
  // saved_text reads it back.
  bool open_session_log(const std::string& path, uint64_t bound, std::string* error);
  // The session log's path; "" when none is kept.
  const std::string& session_log_path() const { return session_log_.path(); }
  // What Save log writes: every line of the run from the session log, or, without one, the
  // pane's lines as dated_text (after a line saying how many older ones were lost).
  std::string saved_text() const;
  // What the pane shows, line by line, each line ended by "\n".
  std::string shown_text() const;
  // As shown_text, with a date line first and wherever the date changed between two lines (the
  // pane shows times only): what a saved log holds.
  std::string dated_text() const;

  void append_line(std::string_view line, int line_limit) override;
  void set_text(std::string_view text) override;
  std::string text() const override;
  int line_count() const override;

private:
  void append_here(std::string_view line, int line_limit);
  void echo(std::string_view raw, char previous_last);
  void note_date(size_t offset);
  // The pane's first line after it started again empty: how many lines it has dropped and
  // where they are.
  std::string dropped_note() const;
  void write_file(logging::LogFile& file, bool& failing, std::string_view shown);

  // Where in the pane's raw text each day's lines begin, and that day's line.
  struct DayMark {
    size_t offset;
    std::string line;
  };
  std::vector<DayMark> days_;

  platform::Dialog& dialog_;
  int control_;
  platform::MessageWindow& window_;
  bool echo_stdout_;
  logging::LogFile log_file_;
  logging::LogFile session_log_;
  bool file_failing_ = false;     // the last write to the log file failed
  bool session_failing_ = false;  // the same for the session log
  uint64_t dropped_ = 0;          // lines the pane has dropped
  bool note_in_pane_ = false;     // the pane's first line is dropped_note's
  logging::PaneText text_;  // touched only on the window's thread
};
