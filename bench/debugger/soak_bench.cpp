// Several debuggers at once for a while: four client threads, each on a plain socket, send every
// command kind in turn (identify, a write of a register of their own, step, the read of that
// register, WREG, program counter, stack, EEPROM read and write, a breakpoint of their own set and
// cleared, a stack write, halt) and check each answer against their own command: its size, the
// acknowledgement, and where it is known the content (the register each wrote, the constant
// blocks). An answer missing for 3 s, of another size or content, or an extra byte at the end is
// wrong. Figure: answers wrong, goal 0. The window runs offscreen on the main thread with the
// in-process virtual emulator.
// run as: bench_debugger_soak [seconds] [clients]   (default 60 s, 4 clients)

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "bench_window.h"
#include "debug/protocol.h"
#include "table.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Exchange {
  Bytes request;
  Bytes answer;  // exact when not empty
  size_t size;
};

Bytes header(uint8_t code, uint8_t space = 0, uint16_t address = 0, uint16_t length = 0, const Bytes& data = {}) {
  const auto h = debug::encode_header({code, space, address, length});
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes ack_then(const Bytes& block) {
  Bytes out(debug::ACK_SIZE, 0);
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

std::vector<Exchange> round_of(int client, int round) {
  const uint8_t value = uint8_t(round * 16 + client + 1);
  const uint16_t reg = uint16_t(0x20 + client), brk = uint16_t(0x1000 + client);
  Bytes info(debug::target_info.begin(), debug::target_info.end());
  Bytes eeprom(63, 0xFF);
  eeprom.push_back(0);
  const Bytes ack(debug::ACK_SIZE, 0);
  return {
      {header(debug::CMD_IDENTIFY), ack_then(info), 132},
      {header(debug::CMD_WRITE, debug::SPACE_DATA, reg, 1, {value}), ack, 4},
      {header(debug::CMD_STEP), ack, 4},
      {header(debug::CMD_READ, debug::SPACE_DATA, reg, 1), ack_then({value}), 5},
      {header(debug::CMD_READ_WREG), {}, 16},
      {header(debug::CMD_READ_PC), {}, 8},
      {header(debug::CMD_READ, debug::SPACE_STACK), {}, 20},
      {header(debug::CMD_READ, debug::SPACE_EEPROM), ack_then(eeprom), 68},
      {header(debug::CMD_SET_BREAK, 0, brk), ack, 4},
      {header(debug::CMD_CLEAR_BREAK, 0, brk), ack, 4},
      {header(debug::CMD_WRITE, debug::SPACE_STACK, 0, 2, {0x12, 0x34}), ack, 4},
      {header(debug::CMD_HALT), ack, 4},
      {header(debug::CMD_WRITE, debug::SPACE_EEPROM, 0, 2, {1, 2}), ack, 4},
  };
}

// Reads count bytes, or fewer when none come for 3 s.
Bytes receive(int fd, size_t count) {
  Bytes got(count);
  size_t have = 0;
  while (have < count) {
    const ssize_t n = recv(fd, got.data() + have, count - have, 0);
    if (n <= 0) break;
    have += size_t(n);
  }
  got.resize(have);
  return got;
}

struct Tally {
  long answers = 0;
  long wrong = 0;
};

Tally soak(uint16_t port, int client, std::chrono::steady_clock::time_point until) {
  Tally tally;
  const int fd = bench::connect_loopback(port);
  timeval wait_answer{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait_answer, sizeof wait_answer);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    for (const Exchange& e : round_of(client, round % 15)) {
      send(fd, e.request.data(), e.request.size(), MSG_NOSIGNAL);
      const Bytes got = receive(fd, e.size);
      ++tally.answers;
      const bool size_ok = got.size() == e.size;
      const bool ack_ok = size_ok && std::all_of(got.begin(), got.begin() + debug::ACK_SIZE, [](uint8_t b) { return b == 0; });
      const bool content_ok = e.answer.empty() || got == e.answer;
      if (!size_ok || !ack_ok || !content_ok) ++tally.wrong;
      if (!size_ok) break;  // out of step: start the next round
    }
  }
  // Nothing more may come: an answer sent twice or to the wrong debugger would show here.
  timeval wait{0, 500 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t extra[512];
  const ssize_t n = recv(fd, extra, sizeof extra, 0);
  if (n > 0) tally.wrong += n;
  close(fd);
  return tally;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int clients = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 16) : 4;

  QTemporaryDir dir;
  WindowHost host(bench::window_options(dir), Widgets::Qt);
  DIREDAROvo& window = host.window();
  if (!bench::window_ready(window)) return 1;
  const uint16_t port = window.listen_port();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<Tally> tallies(static_cast<size_t>(clients));
  std::atomic<int> running{clients};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      tallies[size_t(i)] = soak(port, i, until);
      --running;
    });
  while (running > 0) {
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  for (auto& t : threads) t.join();

  Tally total;
  for (const Tally& t : tallies) {
    total.answers += t.answers;
    total.wrong += t.wrong;
  }
  std::printf("%d debuggers for %d s: %ld answers, %ld wrong (goal 0) %s\n", clients, seconds, total.answers, total.wrong,
              total.wrong == 0 ? "met" : "MISSED");
  bench::row(bench::text("debugger soak: %d clients, %d s: answers wrong", clients, seconds), bench::text("%ld", total.wrong),
             bench::text("of %ld answers", total.answers), 0, "0", total.wrong == 0);
  return 0;
}
