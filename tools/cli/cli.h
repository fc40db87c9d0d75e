#pragma once
// The conventions every VUV command-line tool follows (docs/cli.md): the exit codes, the
// --version line, JSON strings, and log lines without their time stamps.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Exit codes, the same in every tool.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_CONNECTION = 1;  // no connection, a closed one, or an answer that makes no sense
inline constexpr int EXIT_USAGE = 2;       // the command line is wrong; nothing was done
inline constexpr int EXIT_INPUT = 3;       // a named file does not load, or loads with faults
inline constexpr int EXIT_DEVICE = 4;      // the emulator or the chip refused or failed
inline constexpr int EXIT_TIMEOUT = 5;     // the other side stopped answering

// The version of every tool, as `vuv --version` prints it.
const char* version_text();
// "<tool> <version>\n" on stdout.
void print_version(const char* tool);

// "tool: message\n" on stderr, then "Try 'tool --help'.\n"; returns EXIT_USAGE.
int usage_error(const char* tool, const std::string& message);

// A JSON string literal of UTF-8 text.
std::string json_string(std::string_view text);

// A log pane's text as lines, without the "HH:MM:SS " time stamps and line ends.
std::vector<std::string> log_lines(const std::string& pane_text);

// Whether a stream is a terminal (progress is shown only there).
bool is_terminal(std::FILE* stream);

}  // namespace cli
