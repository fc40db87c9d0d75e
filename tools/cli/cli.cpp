#include "cli.h"

#include <exception>

#include "platform/console.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cli {

// The program's own version word, and beside it the version of the package it came in.
const char* version_text() { return VUV_VERSION_TEXT " (" VUV_PACKAGE_VERSION ")"; }

void print_version(const char* tool) { std::printf("%s %s\n", tool, version_text()); }

int usage_error(const char* tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, message.c_str(), tool);
  return EXIT_USAGE;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {
bool time_stamped(std::string_view line) {
  auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  return line.size() >= 9 && digit(0) && digit(1) && line[2] == ':' && digit(3) && digit(4) && line[5] == ':' &&
         digit(6) && digit(7) && line[8] == ' ';
}
}  // namespace

std::vector<std::string> log_lines(const std::string& pane_text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < pane_text.size()) {
    size_t end = pane_text.find("\r\n", start);
    if (end == std::string::npos) end = pane_text.size();
    std::string line = pane_text.substr(start, end - start);
    start = end + 2;
    if (time_stamped(line)) line.erase(0, 9);
    // A message's own line ends (the Chinese lines end in "\n" before the pane's CR LF).
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    while (!line.empty() && (line.front() == '\n' || line.front() == '\r')) line.erase(0, 1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

#ifdef _WIN32
namespace {
HANDLE handle_of(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }
}  // namespace

// The C runtime's isatty answers "a nonzero value" for any character device, the NUL device
// among them (a script's "< NUL" is no person); only a console has a console mode.
bool is_terminal(std::FILE* stream) {
  DWORD mode = 0;
  return GetConsoleMode(handle_of(stream), &mode) != 0;
}

bool cursor_escapes(std::FILE* stream) {
  const HANDLE console = handle_of(stream);
  DWORD mode = 0;
  if (!GetConsoleMode(console, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}
#else
bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

bool cursor_escapes(std::FILE* stream) { return is_terminal(stream); }
#endif

int run_main(const char* tool, int argc, char** argv, int (*body)(int argc, char** argv)) {
  std::string reason;
  try {
    platform::CommandLine command_line(argc, argv);
    platform::plain_console_output();
    return body(command_line.argc(), command_line.argv());
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "an unexpected fault";
  }
  // One line, whatever the reason holds.
  for (char& c : reason)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", tool, reason.c_str());
  return EXIT_FAULT;
}

}  // namespace cli
