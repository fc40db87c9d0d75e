#pragma once
// The line under the result: why the last chip operation ended as it did, shortened to the
// label's width (the whole line goes into the tooltip). The width is judged by a character
// budget: a dialog unit is a quarter of the dialog font's average character, and a wide
// character (Chinese, full-width punctuation) takes two average ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "usb/status_dispatch.h"

// How many average characters the line takes (a byte that is no UTF-8 counts as wide).
int line_width(std::string_view utf8);
// The average characters a control width_du dialog units wide holds, one kept spare for the
// wider letters of a proportional font.
int width_budget(int width_du);

// The line when it fits in budget average characters; otherwise its longest beginning that
// ends at a word (a space or punctuation, or between two wide characters), followed by "…".
// Never cuts inside a word or a UTF-8 sequence; "…" alone when not even one word fits.
std::string fit_line(std::string_view utf8, int budget);
// The line broken at words into at most max_lines lines of budget average characters, joined
// by "\n", the last one shortened as fit_line shortens when the rest does not fit in it. A
// word wider than a whole line is broken where it reaches the edge.
std::string wrap_line(std::string_view utf8, int budget, int max_lines);

// The chip's or the emulator's answer with this status code as a result line in the language
// chosen now, without the time it took ("" for a code whose line needs the report's fields).
// file_position is the position field of the file that was sent (for the used-position lines);
// a verification failure names its word when the report gave it.
std::string chip_answer_line(uint8_t code, uint8_t file_position,
                             const std::optional<usb::VerifyMismatch>& mismatch = std::nullopt);
