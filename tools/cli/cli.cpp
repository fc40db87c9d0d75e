/*
 * Holds what the command-line tools share: a guarded start, usage errors, JSON output, the options
 * for language and verbosity, the reason a file did not load, and log text cut into plain lines.
 * run_main prepares arguments and console, calls the tool's body and turns an exception into one
 * line on stderr and EXIT_FAULT. JSON and the version go to stdout, complaints to stderr, so a
 * script can read the one without the other. The language set by --lang is global and shapes the
 * texts translated after it.
 */
#include "cli.h"

#include <exception>
#include <filesystem>

#include "i18n/i18n.h"
#include "image/hex_fault.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/system_error.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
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

std::string json_string(std::string_view text) { return json_text(nlohmann::json(std::string(text))); }

// Indent -1 keeps the value on one line, and line breaks inside strings are escaped, so print_json
// writes exactly one line per value.
std::string json_text(const nlohmann::ordered_json& value) {
  // Bytes from a file or a path need not be UTF-8: they are replaced, never a reason to stop.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print_json(const nlohmann::ordered_json& value) {
  std::fputs((json_text(value) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

namespace {
constexpr const char* NOT_A_FILE = "不是普通文件";
// A printf format: a translation must keep its single %zu, since load_fault passes it to snprintf
// with the size limit.
constexpr const char* TOO_LARGE = "超过%zu字节";
constexpr const char* NO_FILE = "没有给出文件";

// The system's reason a path does not open, in its own words; a folder is said to be one.
std::string open_reason(const std::string& path) {
#ifdef _WIN32
  // The path is opened a second time just to learn the reason, so the answer describes it as it is
  // now. Folders are sorted out first, because CreateFileW refuses them with a misleading "access
  // denied".
  const std::filesystem::path name = platform::native_path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return i18n::tr(NOT_A_FILE);
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return platform::system_error_text(int(GetLastError()));
  CloseHandle(file);
  // It opens now although loading failed, so there is no error code left to quote and a read fault
  // is reported.
  return platform::system_error_text(ERROR_READ_FAULT);
#else
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd == -1) return platform::system_error_text(errno);
  struct stat st{};
  // Opening a folder for reading succeeds here, so only fstat can tell it apart.
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return platform::system_error_text(folder ? EISDIR : EIO);
#endif
}
}  // namespace

// A fault found in the HEX text outranks the status. The result is empty only for a file that
// loaded.
std::string load_fault(const std::string& path, image::LoadStatus status, const image::HexResult& hex) {
  if (hex.error != image::HexError::none) return image::hex_fault_line(path, hex);
  char text[128];
  switch (status) {
    case image::LoadStatus::loaded: return "";
    case image::LoadStatus::no_path: return i18n::tr(NO_FILE);
    case image::LoadStatus::open_failed: return path + ": " + open_reason(path);
    case image::LoadStatus::not_a_file: return path + ": " + i18n::tr(NOT_A_FILE);
    case image::LoadStatus::too_large:
      std::snprintf(text, sizeof text, i18n::tr(TOO_LARGE), image::MAX_EMULATION_FILE_BYTES);
      return path + ": " + text;
    case image::LoadStatus::malformed:
    case image::LoadStatus::too_long: break;
  }
  return path + ": " + (hex.error_reason[0] ? hex.error_reason : "not an Intel HEX file");
}

// Takes.yes and usage_error end the handling of an argument; no leaves it to the tool. *i moves
// only for "--lang en", onto the value, so the caller's loop still steps once itself.
Taken common_option(int argc, char** argv, int* i, Verbosity* verbosity, std::string* error) {
  const std::string_view arg = argv[*i];
  if (arg == "--lang" || arg.starts_with("--lang=")) {
    std::string value;
    if (arg != "--lang") value = arg.substr(7);
    else if (*i + 1 < argc) value = argv[++*i];
    i18n::Language language;
    if (!i18n::parse_language(value, &language)) return *error = "--lang takes zh or en", Taken::usage_error;
    i18n::set_language(language);
    return Taken::yes;
  }
  Verbosity chosen;
  if (arg == "-q" || arg == "--quiet") chosen = Verbosity::quiet;
  else if (arg == "-v" || arg == "--verbose") chosen = Verbosity::verbose;
  else return Taken::no;
  // Repeating the same option is fine, while -q after -v is refused. This needs *verbosity to
  // start as normal.
  if (*verbosity != Verbosity::normal && *verbosity != chosen)
    return *error = "-q and -v exclude each other", Taken::usage_error;
  *verbosity = chosen;
  return Taken::yes;
}

namespace {
// The size test comes first so that no index runs past a short line; "12:34:56 " is exactly 9
// characters.
bool time_stamped(std::string_view line) {
  auto digit = [&](size_t i) { return line[i] >= '0' && line[i] <= '9'; };
  return line.size() >= 9 && digit(0) && digit(1) && line[2] == ':' && digit(3) && digit(4) && line[5] == ':' &&
         digit(6) && digit(7) && line[8] == ' ';
}
}  // namespace

// "12:34:56 ok \n\r\n" gives "ok": the CR LF ends the line, the stamp goes, then the trailing line
// end and space. Lines left empty are dropped.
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
// The handle still belongs to the C runtime's stream, so callers must not close it.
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
  // The other mode bits are kept, and the escape bit stays on afterwards. A console that does not
  // know it refuses, which gives false.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}
#else
bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

bool cursor_escapes(std::FILE* stream) { return is_terminal(stream); }
#endif

int run_main(const char* tool, int argc, char** argv, int (*body)(int argc, char** argv)) {
  // Declared outside the try because the text must outlive the exception it is copied from. The
  // loop below compares as unsigned, so UTF-8 bytes above 0x7F are kept.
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
  // Flushed first so that earlier output stands before the fault line when both streams go to one
  // place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", tool, reason.c_str());
  return EXIT_FAULT;
}

}  // namespace cli
