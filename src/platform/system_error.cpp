#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

#include "i18n/i18n.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#endif

namespace platform {

namespace {
void trim_line_end(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
}
}  // namespace

#ifdef _WIN32

namespace {
// FormatMessageW in LANGID, or empty when the system has no words in it.
std::wstring message_in(DWORD error, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  return text;
}

std::string utf8_of(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

std::string system_error_text(int error) {
  const DWORD chosen = i18n::language() == i18n::Language::Chinese ? MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)
                                                                   : MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  std::wstring text = message_in(DWORD(error), chosen);
  if (text.empty()) text = message_in(DWORD(error), 0);
  std::string out = text.empty() ? "error " + std::to_string(error) : utf8_of(text);
  trim_line_end(out);
  return out;
}

std::string errno_text(int error) {
  // The runtime's words are English whatever the system's language: where Windows has the same
  // error, its words are said instead.
  switch (error) {
    case ENOENT: return system_error_text(ERROR_FILE_NOT_FOUND);
    case EACCES: return system_error_text(ERROR_ACCESS_DENIED);
    case ENOSPC: return system_error_text(ERROR_DISK_FULL);
    case EEXIST: return system_error_text(ERROR_FILE_EXISTS);
    case EMFILE: return system_error_text(ERROR_TOO_MANY_OPEN_FILES);
    default: break;
  }
  std::string out = std::strerror(error);
  trim_line_end(out);
  return out;
}

#else

std::string system_error_text(int error) {
  // The C library's words in the program's language when the system has that locale (its
  // translations are in libc-l10n), else its untranslated (English) words.
  static const locale_t chinese = [] {
    for (const char* name : {"zh_CN.UTF-8", "zh_CN.utf8"})
      if (locale_t l = newlocale(LC_ALL_MASK, name, locale_t(nullptr))) return l;
    return locale_t(nullptr);
  }();
  static const locale_t plain = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  const locale_t in = i18n::language() == i18n::Language::Chinese && chinese ? chinese : plain;
  std::string out = in ? strerror_l(error, in) : std::strerror(error);
  trim_line_end(out);
  return out;
}

std::string errno_text(int error) { return system_error_text(error); }

#endif

}  // namespace platform
