#include "platform/console.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/wide_text.h"
#endif

namespace platform {

#ifdef _WIN32
namespace {
constexpr size_t CONSOLE_BUFFER = 64 * 1024;
}  // namespace
#endif

CommandLine::CommandLine(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) args_.push_back(utf8_text(wide[i]));
    LocalFree(wide);
  }
  if (args_.empty())
#endif
    args_.assign(argv, argv + argc);
  for (std::string& arg : args_) pointers_.push_back(arg.data());
  pointers_.push_back(nullptr);
}

void plain_console_output() {
#ifdef _WIN32
  std::fflush(stdout);
  std::fflush(stderr);
  for (std::FILE* stream : {stdout, stderr}) {
    _setmode(_fileno(stream), _O_BINARY);
    // The C runtime writes an unbuffered stream a byte at a time, and a console shows each
    // byte of a UTF-8 character as a character of its own: a console stream gets a buffer
    // large enough that it reaches the console in whole pieces.
    DWORD mode = 0;
    if (GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode))
      std::setvbuf(stream, nullptr, _IOFBF, CONSOLE_BUFFER);
  }
  SetConsoleOutputCP(CP_UTF8);
#endif
}

}  // namespace platform
