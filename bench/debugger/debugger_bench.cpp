// Round trips of the window's debugger listener, each against a bare TCP echo on loopback
// measured in the same run (a thread that echoes what it receives; TCP_NODELAY on both ends):
//  1. a WREG read answered from the cache: goal at most 1.3 times the echo;
//  2. a WREG read relayed to the in-process virtual emulator (no report pacing): goal at most
//     3 times the echo;
//  3. without a goal, a re-initialise: its answer is the acknowledgement alone, one send where
//     the reads' answers take two (the acknowledgement, then the block), which tells what the
//     second send costs.
// The window runs offscreen on the main thread, which serves its event loop while a client
// thread makes the round trips over a plain socket, as the debugger would.
// Prints one line per figure (median round trip, the echo floor, the ratio, the goal); run as:
// bench_debugger [round trips]   (default 5000, or fewer when a figure passes 2 s)

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "bench_window.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void no_delay(int fd) {
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) fail("TCP_NODELAY");
}

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  no_delay(fd);
  return fd;
}

void send_all(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = send(fd, bytes, count, 0);
    if (n <= 0) fail("send");
    bytes += n;
    count -= size_t(n);
  }
}

void receive_all(int fd, uint8_t* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = recv(fd, bytes, count, 0);
    if (n <= 0) fail("recv");
    bytes += n;
    count -= size_t(n);
  }
}

std::array<uint8_t, 12> header(uint8_t code) {
  std::array<uint8_t, 12> h{};
  h[0] = code;
  return h;
}

// Sends a request and waits for the whole answer; returns the round trip in microseconds.
double round_trip(int fd, const std::array<uint8_t, 12>& request, size_t answer_bytes) {
  uint8_t answer[64];
  const auto start = Clock::now();
  send_all(fd, request.data(), request.size());
  receive_all(fd, answer, answer_bytes);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The median of one() over `rounds` calls after a tenth as many for warm-up. A figure that takes
// long (an answer held back for tens of milliseconds) stops at the time budget instead, with at
// least MIN_SAMPLES calls.
constexpr auto TIME_BUDGET = std::chrono::seconds(2);
constexpr size_t MIN_SAMPLES = 20;

double median_of(int rounds, const std::function<double()>& one) {
  const auto deadline = Clock::now() + TIME_BUDGET;
  for (int i = 0; i < rounds / 10 && Clock::now() < deadline; ++i) one();
  std::vector<double> times;
  while (times.size() < size_t(rounds) && (times.size() < MIN_SAMPLES || Clock::now() < deadline))
    times.push_back(one());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The floor: a request of a header's size echoed by a thread of its own.
double echo_floor(int rounds) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    fail("echo listener");
  std::thread echo([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) fail("accept");
    no_delay(fd);
    uint8_t buffer[1500];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) send_all(fd, buffer, size_t(n));
    close(fd);
  });
  const int fd = connect_to(ntohs(address.sin_port));
  const auto request = header(8);
  const double floor = median_of(rounds, [&] { return round_trip(fd, request, request.size()); });
  close(fd);
  echo.join();
  close(listener);
  return floor;
}

// The median of one(fd) on a thread connected to the window's listener, while this (the
// window's) thread serves the event loop until the client is done. prepare(fd) runs first.
double window_round_trips(DIREDAROvo& window, int rounds, const std::function<void(int fd)>& prepare,
                          const std::function<double(int fd)>& one) {
  QEventLoop loop;
  double result = 0;
  std::thread client([&] {
    const int fd = connect_to(window.listen_port());
    prepare(fd);
    result = median_of(rounds, [&] { return one(fd); });
    close(fd);
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  client.join();
  return result;
}

constexpr size_t ACK_BYTES = 4, WREG_ANSWER_BYTES = ACK_BYTES + 12;

double cached_read(DIREDAROvo& window, int rounds) {
  return window_round_trips(
      window, rounds,
      [](int fd) { round_trip(fd, header(8), WREG_ANSWER_BYTES); },  // relayed once; the cache is valid from now on
      [](int fd) { return round_trip(fd, header(8), WREG_ANSWER_BYTES); });
}

// Each relayed read follows a re-initialise (answered at once, no emulator involved), which
// forgets the caches; only the read's own round trip is timed, from sending its header to the
// last byte of its answer, so the figure holds the relay to the emulator and back and nothing
// of the re-initialise.
double relayed_read(DIREDAROvo& window, int rounds) {
  return window_round_trips(window, rounds, [](int) {}, [](int fd) {
    round_trip(fd, header(2), ACK_BYTES);
    return round_trip(fd, header(8), WREG_ANSWER_BYTES);
  });
}

double reinitialise(DIREDAROvo& window, int rounds) {
  return window_round_trips(window, rounds, [](int) {}, [](int fd) { return round_trip(fd, header(2), ACK_BYTES); });
}

// goal 0: none.
void print(const char* figure, double value, double floor, double goal) {
  const double ratio = value / floor;
  std::printf("%-36s %9.1f us   floor (TCP echo) %5.1f us   ratio %8.2f   ", figure, value, floor, ratio);
  if (goal > 0)
    std::printf("goal <= %.1f %s\n", goal, ratio <= goal ? "met" : "MISSED");
  else
    std::printf("no goal\n");
  bench::row(figure, bench::text("%.1f us", value), bench::text("TCP echo %.1f us", floor), ratio,
             goal > 0 ? bench::text("<= %.1f", goal) : "-", goal > 0 ? ratio <= goal : -1);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;

  QTemporaryDir dir;
  DIREDAROvo window(bench::window_options(dir));
  if (!window.listening() || !window.link_state().link_active) {
    std::fprintf(stderr, "the window has no listener or no emulator:\n%s\n", window.log_pane().text().c_str());
    return 1;
  }

  // Each figure and its floor are measured in turn REPEATS times and the lowest median of each
  // is kept, so that a burst of load from other programs on the machine spoils neither.
  const struct {
    const char* name;
    double (*measure)(DIREDAROvo&, int);
    double goal;  // 0: none
  } figures[] = {
      {"WREG read answered from the cache", cached_read, 1.3},
      {"WREG read relayed to the emulator", relayed_read, 3.0},
      {"re-initialise (acknowledgement only)", reinitialise, 0},
  };
  constexpr int REPEATS = 3;
  std::printf("median of up to %d round trips, best of %d\n", rounds, REPEATS);
  for (const auto& f : figures) {
    double floor = 1e300, value = 1e300;
    for (int i = 0; i < REPEATS; ++i) {
      floor = std::min(floor, echo_floor(rounds));
      value = std::min(value, f.measure(window, rounds));
    }
    print(f.name, value, floor, f.goal);
  }
  return 0;
}
