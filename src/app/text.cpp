/*
 * Builds strings from patterns, either printf formats or texts with the placeholders %1 to %9.
 */
#include "app/text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string text_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    std::vector<char> buffer(size_t(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), size_t(length));
  }
  va_end(again);
  return text;
}

std::string fill_args(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const size_t n = size_t(pattern[i + 1] - '1');
      // A placeholder without an argument, such as %3 with two given, stays as written. Inserted
      // text is not searched for placeholders.
      if (n < args.size()) {
        text += *(args.begin() + n);
        ++i;
        continue;
      }
    }
    text += c;
  }
  return text;
}
