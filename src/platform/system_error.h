#pragma once
// The system's own words for why a call failed, as every tool, the window and the debugger
// adapter show them: in the program's language where the system has it (the system's language
// otherwise), as UTF-8 with no line end.

#include <string>

namespace platform {

// An error number as the system's calls give it: on Windows GetLastError's or WSAGetLastError's
// (its words from FormatMessageW), elsewhere errno's.
std::string system_error_text(int error);
// An errno value of the C runtime (both systems; on Windows its runtime's words, which are
// English, for the few errno values with no Windows error number).
std::string errno_text(int error);

}  // namespace platform
