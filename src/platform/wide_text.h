#pragma once
// UTF-8 <-> UTF-16 for the Windows implementations in this folder, which call the wide
// (…W) functions only: the narrow ones go through the ANSI code page.

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>

namespace platform {

inline std::wstring wide_text(std::string_view utf8) {
  if (utf8.empty()) return {};
  std::wstring out(size_t(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), int(out.size()));
  return out;
}

inline std::string utf8_text(std::wstring_view wide) {
  if (wide.empty()) return {};
  std::string out(size_t(WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr)),
                  '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), int(out.size()), nullptr, nullptr);
  return out;
}

// One argument of a command line as the C runtime splits it again: quoted when it has blanks
// or quotes, backslashes doubled only before a quote.
inline std::wstring command_line_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace platform

#endif
