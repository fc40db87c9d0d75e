#pragma once
// The main window as the benchmarks start it: offscreen, a program folder of its own, a free
// debugger port, no hidraw, and an in-process virtual emulator.

#include <QTemporaryDir>

#include "app/main_window.h"

namespace bench {

inline StartOptions window_options(const QTemporaryDir& dir) {
  StartOptions options;
  options.program_dir = dir.path();
  options.port = 0;
  options.with_hid = false;
  options.socket_dir = dir.filePath("sockets");
  options.virtual_emulator = true;  // default scenario: blank 8K chip, reports at once
  return options;
}

}  // namespace bench
