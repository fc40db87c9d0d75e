#pragma once
// Opening a file the user named for the program's output (a log, a trace, a chip file): only a
// regular file is taken, made when missing, and the open never blocks. A FIFO would hold the
// program in its open until some reader came, and a device such as /dev/full would swallow
// every line unseen; both are refused with a reason.

#include <cstdio>
#include <string>

namespace platform {

enum class OutputFile {
  Append,   // written at its end
  Replace,  // emptied first
};

// The open file (binary, closed on exec; created for this user alone, 0600 on POSIX), or null
// with the reason in *reason: "not a regular file", or the system's reason.
std::FILE* open_regular_file(const std::string& utf8, OutputFile how, std::string* reason);

}  // namespace platform
