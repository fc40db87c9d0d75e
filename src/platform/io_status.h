#pragma once
// What a failed open or connect ran into, in the few outcomes every OS can report. The USB
// library turns them into its system error numbers.

namespace platform {

enum class IoStatus {
  Ok,
  NotFound,      // no such node or socket file, or nobody listens on it
  AccessDenied,  // this user may not open it
  InUse,         // another holder has it (a sharing violation)
  Disconnected,  // it went away
  Failed,        // anything else
};

// How the POSIX implementations in this folder read an errno value.
IoStatus io_status_from_errno(int err);
#ifdef _WIN32
// How the Windows implementations read a GetLastError() value.
IoStatus io_status_from_win32_error(unsigned long error);
#endif

}  // namespace platform
