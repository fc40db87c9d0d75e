#pragma once
// The main window as the benchmarks start it: offscreen on Qt widgets, a program folder of its own, a free
// debugger port, no hidraw, and an in-process virtual emulator.

#include <QTemporaryDir>

#include "window_host.h"

namespace bench {

inline StartOptions window_options(const QTemporaryDir& dir) {
  StartOptions options;
  options.program_dir = dir.path().toStdString();
  options.port = 0;
  options.with_hid = false;
  options.socket_dir = dir.filePath("sockets").toStdString();
  options.virtual_emulator = true;  // default scenario: blank 8K chip, reports at once
  return options;
}

}  // namespace bench
