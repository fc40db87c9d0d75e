#pragma once
// The requests from outside to end the program: SIGTERM, SIGINT and SIGHUP on POSIX; on Windows
// the events of the console the program is attached to (Ctrl+C, Ctrl+Break, the console's
// closing, the user's logoff, the system's shutdown). Each is handed to the user-interface
// thread, where the program decides how to end: a burn that has sent its first burn command is
// finished first, since a position left half-written is lost.

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace platform {

struct StopSignal {
  // As POSIX numbers the signal, on every system (SIGHUP 1, SIGINT 2, SIGTERM 15), so that the
  // exit status after one (128 + number) means the same everywhere.
  int number = 0;
  const char* name = "";  // the system's name for it: "SIGTERM", "CTRL_CLOSE_EVENT"
};

inline constexpr StopSignal HANGUP{1, "SIGHUP"};
inline constexpr StopSignal INTERRUPT{2, "SIGINT"};
inline constexpr StopSignal TERMINATE{15, "SIGTERM"};

// While it lives, each request runs on_stop on loop's thread (after the events queued before
// it), and nothing else happens to the program; before and after, a request ends the program as
// the system does by default. At most one lives at a time. Made and destroyed on loop's thread.
//
// On Windows the system ends the program as soon as the handler of the console's closing, of a
// logoff or of a shutdown returns (and at the latest after its own time-out, 5 s for the
// closing): that handler returns only once this is destroyed, after the window has finished.
class StopSignals {
public:
  StopSignals(EventLoop& loop, std::function<void(const StopSignal&)> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Empty while the requests are caught; else why they are not (no descriptor left for the
  // pipe that carries them), and they keep the system's default.
  const std::string& error() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
