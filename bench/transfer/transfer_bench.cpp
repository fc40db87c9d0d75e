// The two transfers through the window (offscreen, in-process virtual emulator answering at
// once, default timing: 10 ms after every 256-byte piece), each against the floor its pauses
// alone set, measured in the same run with the sender's own way of sleeping:
//  1. downloading 8,192 words (64 pieces) against 64 pauses;
//  2. a 64 KiB firmware update (256 pieces) against 256 pauses.
// The window's thread runs a plain event loop, as the application's does. Each figure is the
// median of RUNS runs. Prints figure, floor, ratio and goal; run as: bench_transfer [RUNS]

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/window_messages.h"
#include "bench_window.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double GOAL = 1.05;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The sender's pause: sleep_for in slices of at most 5 ms until the deadline.
void pause_like_the_sender(std::chrono::milliseconds pause) {
  const auto end = Clock::now() + pause;
  while (Clock::now() < end) std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 5ms));
}

// `count` pauses on a thread of their own, as the sender sleeps.
double floor_ms(int count, std::chrono::milliseconds pause) {
  double elapsed = 0;
  std::thread sleeper([&] {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) pause_like_the_sender(pause);
    elapsed = ms_since(start);
  });
  sleeper.join();
  return elapsed;
}

// Runs the window's event loop until done() holds (checked every millisecond) or timeout_ms.
bool serve_until(const std::function<bool()>& done, int timeout_ms) {
  QEventLoop loop;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  poll.start();
  if (!done()) loop.exec();
  return done();
}

void write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(1);
  }
}

// An 8K program (configuration words 0x3FFF at 0x2000-0x2002) as Intel HEX with CR LF.
QByteArray eight_k_hex() {
  QByteArray text;
  auto record = [&](uint16_t address, const std::vector<uint8_t>& data) {
    unsigned sum = unsigned(data.size()) + (address >> 8) + (address & 0xFF);
    text += QString::asprintf(":%02X%04X00", unsigned(data.size()), unsigned(address)).toLatin1();
    for (uint8_t b : data) {
      text += QString::asprintf("%02X", unsigned(b)).toLatin1();
      sum += b;
    }
    text += QString::asprintf("%02X\r\n", unsigned(-sum & 0xFF)).toLatin1();
  };
  for (unsigned word = 0; word < 8192; word += 8) {
    std::vector<uint8_t> data;
    for (unsigned w = word; w < word + 8; ++w) {
      const uint16_t value = uint16_t((w * 37 + 11) & 0x3FFF);
      data.push_back(uint8_t(value));
      data.push_back(uint8_t(value >> 8));
    }
    record(uint16_t(word * 2), data);
  }
  record(0x4000, {0xFF, 0x3F, 0xFF, 0x3F, 0xFF, 0x3F});
  return text + ":00000001FF\r\n";
}

// Sends the message and serves the window until the transfer has ended; its time, or a
// negative value when it did not end with `done_line` in the log.
double timed_transfer(DIREDAROvo& window, unsigned message, const char* done_line) {
  const size_t mark = window.log_pane().text().size();
  const auto start = Clock::now();
  window.window().send(message);
  if (!serve_until([&] { return !window.transfers().busy(); }, 60000)) return -1;
  const double elapsed = ms_since(start);
  return window.log_pane().text().find(done_line, mark) == std::string::npos ? -1 : elapsed;
}

struct Transfer {
  const char* name;
  unsigned before;      // a message sent before each run, 0 for none
  unsigned message;     // starts the transfer
  const char* done_line;
  int pauses;           // its pieces, each followed by a pause
  // Each run on a connection of its own: the window refuses a position it saw burned on this
  // connection, and an 8K chip takes the same program over itself.
  bool reconnect = false;
};

// Unplugs and plugs the in-process virtual emulator again; true once the chip has answered.
bool reconnect(DIREDAROvo& window) {
  window.toggle_virtual_emulator();
  if (!serve_until([&] { return !window.link_state().link_active; }, 5000)) return false;
  const size_t from = window.log_pane().text().size();
  window.toggle_virtual_emulator();
  return serve_until([&] { return window.log_pane().text().find("芯片初始化成功！", from) != std::string::npos; }, 5000);
}

// Runs the transfer `runs` times, each run followed by a measure of its floor, and prints the
// medians. False when a run did not succeed.
bool measure(DIREDAROvo& window, const Transfer& t, int runs) {
  std::vector<double> figures, floors;
  for (int i = 0; i < runs; ++i) {
    if (t.reconnect && i > 0 && !reconnect(window)) {
      std::fprintf(stderr, "%s: the virtual emulator did not connect again:\n%s\n", t.name, window.log_pane().text().c_str());
      return false;
    }
    if (t.before) window.window().send(t.before);
    const double ms = timed_transfer(window, t.message, t.done_line);
    if (ms < 0) {
      std::fprintf(stderr, "%s failed:\n%s\n", t.name, window.log_pane().text().c_str());
      return false;
    }
    figures.push_back(ms);
    floors.push_back(floor_ms(t.pauses, 10ms));
  }
  const double figure = median(figures), floor = median(floors), ratio = figure / floor;
  std::printf("%-30s figure %8.1f ms  floor (%d pauses) %8.1f ms  ratio %.3f  goal <= %.2f  %s\n", t.name, figure,
              t.pauses, floor, ratio, GOAL, ratio <= GOAL ? "met" : "MISSED");
  bench::row(t.name, bench::text("%.1f ms", figure), bench::text("%d pauses %.1f ms", t.pauses, floor), ratio,
             bench::text("<= %.2f", GOAL), ratio <= GOAL);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  QTemporaryDir dir;
  WindowHost host(bench::window_options(dir), Widgets::Qt);
  DIREDAROvo& window = host.window();
  // Each burn and each erase asks first; the bench answers yes, as the user at the window would.
  window.confirm = [](const std::string&) { return true; };
  if (!serve_until([&] { return window.log_pane().text().find("芯片初始化成功！") != std::string::npos; }, 5000)) {
    std::fprintf(stderr, "the virtual emulator did not connect:\n%s\n", window.log_pane().text().c_str());
    return 1;
  }

  // The same 8K program burns over itself as often as asked, each time on a new connection.
  write_file(dir.filePath("prog.hex"), eight_k_hex());
  window.choose_file(dir.filePath("prog.hex").toStdString());
  if (!measure(window, {"download 8,192 words", 0, app::MSG_START_DOWNLOAD, "下载完毕!", 64, true}, runs)) return 1;

  QByteArray bin(65536, '\0');
  for (int i = 0; i < bin.size(); ++i) bin[i] = char((i * 131 + 7) >> 3);
  write_file(dir.filePath("firmware.bin"), bin);
  window.choose_file(dir.filePath("firmware.bin").toStdString());
  // Command 7 at the end of each update leaves the bootloader: enter it before each.
  const Transfer firmware{"firmware update 65,536 bytes", app::MSG_ENTER_BOOTLOADER, app::MSG_START_FIRMWARE,
                          "跳转至主程序", 256};
  return measure(window, firmware, runs) ? 0 : 1;
}
