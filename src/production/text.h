#pragma once
// The production layer's lines: a catalogue text (Chinese in the code) in the language chosen
// now, printf-filled. Internal to src/production.

#include <cstdio>
#include <string>

#include "i18n/i18n.h"

namespace production {

template <typename... Args>
std::string line_of(const char* chinese, Args... args) {
  // A text without arguments is taken as it is, never as a format.
  if constexpr (sizeof...(Args) == 0) {
    return i18n::tr(chinese);
  } else {
    char line[1024];
    std::snprintf(line, sizeof line, i18n::tr(chinese), args...);
    return line;
  }
}

}  // namespace production
