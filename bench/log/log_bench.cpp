// Cost of adding lines to the real log pane: 10,000 lines against 1,000 lines. A pane that
// rewrote its whole text for every line would grow quadratically (ratio near 100 before the
// line limit empties it); appending keeps the ratio near 10.

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include "log/log.h"
#include "window_host.h"
#include "table.h"

namespace {
double seconds_for(int lines) {
  QTemporaryDir dir;
  StartOptions options;
  options.program_dir = dir.path().toStdString();
  WindowHost host(options, Widgets::Qt);
  DIREDAROvo& window = host.window();
  window.dialog().set_visible(true);
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < lines; ++i) ui_log(window, "芯片校验成功! %dms\n", i);
  QApplication::processEvents();
  return timer.nsecsElapsed() / 1e9;
}

double best_of(int runs, int lines) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_for(lines));
  return best;
}
}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const double small = best_of(5, 1000);
  const double large = best_of(3, 10000);
  const double ratio = large / small;
  std::printf("log pane: 1,000 lines %.1f ms, 10,000 lines %.1f ms, ratio %.2f (goal <= 12) %s\n", small * 1e3,
              large * 1e3, ratio, ratio <= 12 ? "ok" : "MISSED");
  bench::row("log pane: 10,000 lines", bench::text("%.1f ms", large * 1e3), bench::text("1,000 lines %.1f ms", small * 1e3),
             ratio, "<= 12", ratio <= 12);
  return 0;
}
