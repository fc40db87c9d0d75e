#include "desktop/win32/win32_text.h"

#include <windows.h>

#include "platform/system_error.h"

namespace platform::win32 {

std::wstring wide(std::string_view utf8) {
  // MultiByteToWideChar fails on a zero length, so empty text returns early.
  if (utf8.empty()) return {};
  // This call only measures; given an explicit length, n counts no terminator.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring to_crlf(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    // A "\n" already preceded by "\r" gains nothing: "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out += L'\r';
    out += text[i];
  }
  return out;
}

std::wstring from_crlf(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  // A lone "\r" stays: "a\r\nb\rc" becomes "a\nb\rc".
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')) out += text[i];
  return out;
}

std::string error_text(unsigned long error) { return system_error_text(int(error)); }

}  // namespace platform::win32
