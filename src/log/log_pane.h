#pragma once
// The log pane as the log routines see it, and the text model it keeps.
//
// The pane behaves as a multi-line edit control: only CR LF breaks a line; a lone CR or LF is
// kept in the text but shows nothing. Lines are counted the same way (breaks + 1), so the line
// limits of the log routines count what the user sees.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace logging {

class LogPane {
public:
  virtual ~LogPane() = default;
  // Adds one finished log line. When the pane holds more than line_limit lines it is emptied
  // first (the window's pane then begins with a line saying what it dropped and where it is). Safe from any thread: the check and the append happen together on the pane's
  // thread, in call order, and nothing happens once the pane is gone.
  virtual void append_line(std::string_view line, int line_limit) = 0;
  // Replaces the whole text, exactly as given.
  virtual void set_text(std::string_view text) = 0;
  // The whole text, as the edit control would return it.
  virtual std::string text() const = 0;
  virtual int line_count() const = 0;
};

// The pane's text and line count, appended in time proportional to the line.
class PaneText {
public:
  // Appends line, emptying the text first when it holds more than line_limit lines. Returns
  // true when it emptied the text.
  bool append(std::string_view line, int line_limit);
  void set(std::string_view text);
  const std::string& raw() const { return raw_; }
  int line_count() const { return lines_; }

  // What text shows when appended after a text whose last character is previous_last
  // (0 for none): CR LF becomes "\n", lone CR and LF vanish.
  static std::string visible(std::string_view text, char previous_last = 0);

private:
  std::string raw_;
  int lines_ = 1;
};

// A pane without a window: the headless tools' and the tests'.
class TextLogPane : public LogPane {
public:
  void append_line(std::string_view line, int line_limit) override;
  void set_text(std::string_view text) override;
  std::string text() const override;
  int line_count() const override;

private:
  mutable std::mutex mutex_;
  PaneText text_;
};

}  // namespace logging
