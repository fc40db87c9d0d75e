// Memory of the window while a debugger floods it: a client thread sends data-memory read
// headers of the largest length (12 bytes each, asking 65,535 bytes) one by one on a plain
// socket, each taken by the window as a chunk of its own, and never reads an answer. Figure: the resident set (VmRSS) once the window has taken
// what it will, against the resident set at rest measured in the same run (the window started,
// one such read answered and read). Goal: at most 1.5 times.
// The window runs offscreen on the main thread, which also sends, serving events between sends;
// run as: bench_debugger_flood [headers]   (default 100,000)

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/main_window.h"
#include "bench_window.h"
#include "debug/debug_server.h"
#include "debug/protocol.h"
#include "table.h"

namespace {

constexpr double GOAL = 1.5;
constexpr size_t ANSWER_BYTES = debug::ACK_SIZE + debug::SFR_CACHE_SIZE;

// Resident set of this process in KiB, from /proc/self/status.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Serves the window's events for ms milliseconds.
void serve(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const long headers = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100000;

  QTemporaryDir dir;
  WindowHost host(bench::window_options(dir), Widgets::Qt);
  DIREDAROvo& window = host.window();
  if (!bench::window_ready(window)) return 1;
  const auto request = debug::encode_header({debug::CMD_READ, debug::SPACE_DATA, 0, 0xFFFF});

  // At rest: one read relayed, answered and read, so that the register file is cached and every
  // later read is answered at once.
  const int fd = bench::connect_loopback(window.listen_port(), 4096);  // answers pile up at the window
  std::atomic<bool> done{false};
  std::thread warm([&] {
    std::array<uint8_t, ANSWER_BYTES> answer{};
    send(fd, request.data(), request.size(), 0);
    for (size_t got = 0; got < answer.size();) {
      const ssize_t n = recv(fd, answer.data() + got, answer.size() - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    done = true;
  });
  while (!done) serve(10);
  warm.join();
  serve(500);
  const long rest = rss_kib();

  // The flood: one header per send, each taken by the window as a chunk of its own (its events
  // are served between sends), never a read. A send the system refuses is tried again for a
  // while: the window has stopped reading.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  size_t most_unsent = 0;
  bool paused = false;
  auto look = [&] {
    debug::DebugServer& server = *window.debug_server();
    most_unsent = std::max(most_unsent, server.unsent_bytes());
    paused = paused || (server.state().cur_sock && server.reading_paused(*server.state().cur_sock));
  };
  long sent = 0;
  for (int refused = 0; sent < headers && refused < 20;) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      ++sent;
      refused = 0;
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    } else {
      ++refused;
      serve(100);
    }
    if (sent % 64 == 0) look();
  }
  for (int i = 0; i < 200; ++i) {  // whatever the window still takes
    serve(10);
    look();
  }
  const long flooded = rss_kib();
  close(fd);

  const double ratio = double(flooded) / double(rest);
  std::printf("answers held unsent at most %zu bytes; reading stopped: %s\n", most_unsent, paused ? "yes" : "no");
  std::printf("VmRSS at rest %ld KiB; after %ld of %ld read headers from a client that never reads: %ld KiB; "
              "ratio %.2f, goal <= %.1f %s\n",
              rest, sent, headers, flooded, ratio, GOAL, ratio <= GOAL ? "met" : "MISSED");
  bench::row(bench::text("RSS after %ld unread large reads", sent), bench::text("%.1f MiB", flooded / 1024.0),
             bench::text("at rest %.1f MiB", rest / 1024.0), ratio, bench::text("<= %.1f", GOAL), ratio <= GOAL);
  return 0;
}
