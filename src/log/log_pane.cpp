/*
 * Keeps log text and its line count in step by scanning just the newly added piece. TextLogPane
 * wraps each PaneText call in its mutex, so the limit check and the append are one step for other
 * threads.
 */
#include "log/log_pane.h"

namespace logging {
namespace {
// previous_last joins a break split across two pieces: "a\r" followed by "\nb" counts one.
int count_breaks(std::string_view text, char previous_last) {
  int breaks = 0;
  char prev = previous_last;
  for (char c : text) {
    if (prev == '\r' && c == '\n') ++breaks;
    prev = c;
  }
  return breaks;
}
}  // namespace

bool PaneText::append(std::string_view line, int line_limit) {
  bool cleared = false;
  // A pane exactly at the limit is kept; with a limit of 4, the fifth line must already exist
  // before it is emptied.
  if (lines_ > line_limit) {
    raw_.clear();
    lines_ = 1;
    cleared = true;
  }
  lines_ += count_breaks(line, raw_.empty() ? 0 : raw_.back());
  raw_.append(line);
  return cleared;
}

void PaneText::set(std::string_view text) {
  raw_.assign(text);
  lines_ = 1 + count_breaks(text, 0);
}

std::string PaneText::visible(std::string_view text, char previous_last) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      bool after_cr = i > 0 ? text[i - 1] == '\r' : previous_last == '\r';
      if (after_cr) out += '\n';
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

void TextLogPane::append_line(std::string_view line, int line_limit) {
  std::lock_guard lock(mutex_);
  text_.append(line, line_limit);
}

void TextLogPane::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.set(text);
}

std::string TextLogPane::text() const {
  std::lock_guard lock(mutex_);
  return text_.raw();
}

int TextLogPane::line_count() const {
  std::lock_guard lock(mutex_);
  return text_.line_count();
}

}  // namespace logging
