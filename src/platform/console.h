#pragma once
// What a command-line program needs of the OS to read its arguments and print its text the
// same way everywhere: on Windows main() gets its arguments in the ANSI code page, and text
// written to stdout gets "\r\n" for "\n".

#include <string>
#include <vector>

namespace platform {

// The program's arguments as UTF-8, with an argc/argv of their own for parsers written for
// main's.
class CommandLine {
public:
  CommandLine(int argc, char** argv);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  int argc() const { return int(args_.size()); }
  char** argv() { return pointers_.data(); }

private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;  // into args_, ending with nullptr
};

// stdout and stderr carry the bytes as written (UTF-8, "\n"); a Windows console shows them
// as UTF-8. There a console stream is buffered: what must show before a wait is flushed, and
// stdout is flushed before stderr where their order matters.
void plain_console_output();

}  // namespace platform
