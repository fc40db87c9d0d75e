#include "app/result_line.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "i18n/i18n.h"
#include "programming/reasons.h"
#include "usb/status_dispatch.h"

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";
// The word a verification failed at, after the chip's line.
constexpr const char* VERIFY_MISMATCH = "，地址0x%04X: 应为0x%04X，读出0x%04X";

struct CodePoint {
  size_t length;  // bytes
  bool wide;
  char32_t value;  // 0xFFFD for a byte that starts no valid sequence
};

// One code point at the start of text (non-empty); a broken sequence is one wide byte.
CodePoint next_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || length > text.size()) return {1, true, 0xFFFD};
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return {1, true, 0xFFFD};
    value = value << 6 | (c & 0x3F);
  }
  // From the CJK radicals on, scripts and punctuation are drawn a full square wide.
  return {length, value >= 0x2E80, value};
}

bool breaks_after(char32_t c) { return std::u32string_view(U" ,;:!?/\\)").find(c) != std::u32string_view::npos; }
bool breaks_before(char32_t c) { return c == U' ' || c == U'('; }
// What a shortened line does not end with before its "…".
bool trailing(char32_t c) { return std::u32string_view(U" ,;:\uFF0C\u3001\uFF1B\uFF1A").find(c) != std::u32string_view::npos; }

}  // namespace

int line_width(std::string_view utf8) {
  int width = 0;
  while (!utf8.empty()) {
    const CodePoint c = next_code_point(utf8);
    width += c.wide ? 2 : 1;
    utf8.remove_prefix(c.length);
  }
  return width;
}

int width_budget(int width_du) { return width_du / 4 - 1; }

namespace {

std::string one_line(std::string_view utf8) {
  std::string line(utf8);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // one line, whatever the text held
  return line;
}

// The longest beginning of line that ends at a word and is at most room wide; with trim, less
// what a shortened line does not end with. 0 when not even one word fits.
size_t word_end_within(const std::string& line, int room, bool trim) {
  size_t best = 0;
  int width = 0;
  size_t at = 0;
  CodePoint previous{0, false, 0};
  while (at < line.size()) {
    const CodePoint c = next_code_point(std::string_view(line).substr(at));
    if (at > 0 && (breaks_after(previous.value) || breaks_before(c.value) || previous.wide || c.wide)) {
      size_t end = at;
      int end_width = width;
      while (trim && end > 0) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        const CodePoint last = next_code_point(std::string_view(line).substr(start, end - start));
        if (last.length != end - start || !trailing(last.value)) break;
        end = start;
        end_width -= last.wide ? 2 : 1;
      }
      if (end_width <= room) best = std::max(best, end);
    }
    width += c.wide ? 2 : 1;
    if (width > room) break;
    previous = c;
    at += c.length;
  }
  return best;
}

// The longest beginning of whole characters at most room wide, at least one character.
size_t characters_within(std::string_view line, int room) {
  size_t at = 0;
  int width = 0;
  while (at < line.size()) {
    const CodePoint c = next_code_point(line.substr(at));
    width += c.wide ? 2 : 1;
    if (width > room && at > 0) break;
    at += c.length;
  }
  return at;
}

}  // namespace

std::string fit_line(std::string_view utf8, int budget) {
  const std::string line = one_line(utf8);
  if (line_width(line) <= budget) return line;
  return line.substr(0, word_end_within(line, budget - line_width(ELLIPSIS), true)) + std::string(ELLIPSIS);
}

std::string wrap_line(std::string_view utf8, int budget, int max_lines) {
  std::string rest = one_line(utf8);
  std::string wrapped;
  for (int line = 1; line < max_lines && line_width(rest) > budget; ++line) {
    size_t cut = word_end_within(rest, budget, false);
    if (cut == 0) cut = characters_within(rest, budget);
    wrapped += rest.substr(0, cut);
    // A line ends where its last word does: the spaces after it start no line.
    while (!wrapped.empty() && wrapped.back() == ' ') wrapped.pop_back();
    wrapped += '\n';
    rest.erase(0, std::min(rest.find_first_not_of(' ', cut), rest.size()));
  }
  return wrapped + fit_line(rest, budget);
}

std::string chip_answer_line(uint8_t code, uint8_t file_position, const std::optional<usb::VerifyMismatch>& mismatch) {
  const usb::StatusRow& row = usb::status_row(code);
  const char* format = nullptr;
  switch (row.line) {
    case usb::StatusLine::Text:
    case usb::StatusLine::TextThenAddress: format = row.format; break;
    // The chip's own field is in the report; the line for the file's position says the same.
    case usb::StatusLine::PositionUsed: format = usb::position_line(code, file_position, file_position); break;
    default: return {};
  }
  if (!format) return {};
  char text[512];
  std::snprintf(text, sizeof text, i18n::tr(format), 0);
  std::string line = programming::without_elapsed(text);
  if (row.line == usb::StatusLine::TextThenAddress && mismatch) {
    std::snprintf(text, sizeof text, i18n::tr(VERIFY_MISMATCH), unsigned(mismatch->address), unsigned(mismatch->expected),
                  unsigned(mismatch->read));
    line += text;
  }
  return line;
}
