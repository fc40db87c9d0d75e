#pragma once
// UTF-8 inside the program, UTF-16 at the Windows API: every text crosses here.

#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// A multi-line edit ends its lines with "\r\n"; the program's texts end them with "\n".
std::wstring to_crlf(std::wstring_view text);
std::wstring from_crlf(std::wstring_view text);

// The system's words for an error number (FormatMessage), without the trailing line break.
std::string error_text(unsigned long error);

}  // namespace platform::win32
