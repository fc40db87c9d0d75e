#pragma once
// The conventions every VUV command-line tool follows (docs/cli.md): the exit codes, the
// --version line, JSON strings, and log lines without their time stamps.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/program_image.h"

namespace cli {

// Exit codes, the same in every tool.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_CONNECTION = 1;  // no connection, a closed one, or an answer that makes no sense
inline constexpr int EXIT_USAGE = 2;       // the command line is wrong; nothing was done
inline constexpr int EXIT_INPUT = 3;       // a named file does not load, or loads with faults
inline constexpr int EXIT_DEVICE = 4;      // the emulator or the chip refused or failed
inline constexpr int EXIT_TIMEOUT = 5;     // the other side stopped answering
inline constexpr int EXIT_FAULT = 6;       // the tool itself failed (run_main below): none of the above

// The version of every tool, as `vuv --version` prints it.
const char* version_text();
// "<tool> <version>\n" on stdout.
void print_version(const char* tool);

// "tool: message\n" on stderr, then "Try 'tool --help'.\n"; returns EXIT_USAGE.
int usage_error(const char* tool, const std::string& message);

// A JSON string literal of UTF-8 text.
std::string json_string(std::string_view text);
// A JSON value as one line of text; bytes that are not UTF-8 are replaced.
std::string json_text(const nlohmann::ordered_json& value);
// The value as one line on stdout (a tool's --json output), flushed.
void print_json(const nlohmann::ordered_json& value);

// A log pane's text as lines, without the "HH:MM:SS " time stamps and line ends.
std::vector<std::string> log_lines(const std::string& pane_text);

// Why FILE did not load, one line that names it once: "prog.hex:3: wrong ..." for a HEX record,
// the system's reason for a file that does not open ("nope.hex: No such file or directory"),
// else what kept it out (not a regular file, too large); in the language chosen now.
std::string load_fault(const std::string& path, image::LoadStatus status, const image::HexResult& hex);

// The options every tool takes alike: -q and -v (which exclude each other) and --lang zh|en
// (also --lang=zh; it sets the language at once). Looks at argv[*i] and moves *i past a value.
enum class Verbosity { quiet, normal, verbose };
enum class Taken { no, yes, usage_error };
Taken common_option(int argc, char** argv, int* i, Verbosity* verbosity, std::string* error);

// Whether a stream is a terminal (progress is shown only there): a tty, or a Windows console.
bool is_terminal(std::FILE* stream);
// Whether the terminal on stream moves the cursor for ANSI escapes ("\033[2A"); a Windows
// console is switched to them where it can be.
bool cursor_escapes(std::FILE* stream);

// A tool's main: runs body with the command line as UTF-8 (platform::CommandLine) and plain
// output (platform::plain_console_output). Whatever body throws ends the tool with one line
// "tool: reason" on stderr and EXIT_FAULT, not with an abort.
int run_main(const char* tool, int argc, char** argv, int (*body)(int argc, char** argv));

}  // namespace cli
