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
// Prints one line per figure (median round trip, the echo floor measured alternately with it,
// the ratio, the goal); run as:
// bench_debugger [round trips]   (default 5000, or fewer when a figure passes 2 s)

#include <QApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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

// A round trip's median needs this many samples at least; a figure that takes long stops at
// the time budget.
constexpr auto TIME_BUDGET = std::chrono::seconds(3);
constexpr size_t MIN_SAMPLES = 20;

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The floor: a thread that echoes a header's worth of bytes.
class EchoServer {
public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      fail("echo listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) fail("accept");
      no_delay(fd);
      uint8_t buffer[1500];
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) send_all(fd, buffer, size_t(n));
      close(fd);
    });
  }
  ~EchoServer() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Figures {
  double floor = 0;   // median echo round trip, microseconds
  double figure = 0;  // median window round trip
};

// Alternates one echo round trip and one round trip through the window (prepare(fd) first),
// so that both meet the machine in the same state: on a virtual machine the wake-up of an idle
// processor swings round trips by tens of microseconds. This (the window's) thread serves the
// event loop while a client thread makes the round trips over plain sockets.
Figures paired_round_trips(uint16_t port, int rounds, const std::function<void(int fd)>& prepare,
                           const std::function<double(int fd)>& one) {
  EchoServer echo;
  QEventLoop loop;
  Figures result;
  std::thread client([&] {
    const int echo_fd = connect_to(echo.port());
    const int fd = connect_to(port);
    prepare(fd);
    const auto request = header(8);
    auto both = [&](std::vector<double>* floors, std::vector<double>* figures) {
      const double f = round_trip(echo_fd, request, request.size());
      const double w = one(fd);
      if (floors) floors->push_back(f), figures->push_back(w);
    };
    const auto deadline = Clock::now() + TIME_BUDGET;
    for (int i = 0; i < rounds / 10 && Clock::now() < deadline; ++i) both(nullptr, nullptr);
    std::vector<double> floors, figures;
    while (floors.size() < size_t(rounds) && (floors.size() < MIN_SAMPLES || Clock::now() < deadline))
      both(&floors, &figures);
    result = {median(floors), median(figures)};
    close(fd);
    close(echo_fd);
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  client.join();
  return result;
}

constexpr size_t ACK_BYTES = 4, WREG_ANSWER_BYTES = ACK_BYTES + 12;

Figures cached_read(DIREDAROvo& window, int rounds) {
  return paired_round_trips(
      window.listen_port(), rounds,
      [](int fd) { round_trip(fd, header(8), WREG_ANSWER_BYTES); },  // relayed once; the cache is valid from now on
      [](int fd) { return round_trip(fd, header(8), WREG_ANSWER_BYTES); });
}

// Each relayed read follows a re-initialise (answered at once, no emulator involved), which
// forgets the caches; only the read's own round trip is timed, from sending its header to the
// last byte of its answer, so the figure holds the relay to the emulator and back and nothing
// of the re-initialise.
Figures relayed_read(DIREDAROvo& window, int rounds) {
  return paired_round_trips(window.listen_port(), rounds, [](int) {}, [](int fd) {
    round_trip(fd, header(2), ACK_BYTES);
    return round_trip(fd, header(8), WREG_ANSWER_BYTES);
  });
}

// What any server costs that answers from Qt's event loop on this thread: an echo through
// QTcpServer and QTcpSocket, the least the window's listener can reach.
Figures qt_echo(DIREDAROvo&, int rounds) {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server, &QTcpServer::newConnection, [&server] {
    QTcpSocket* socket = server.nextPendingConnection();
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(socket, &QTcpSocket::readyRead, [socket] {
      socket->write(socket->readAll());
      socket->flush();
    });
  });
  return paired_round_trips(server.serverPort(), rounds, [](int) {},
                            [](int fd) { return round_trip(fd, header(8), 12); });
}

Figures reinitialise(DIREDAROvo& window, int rounds) {
  return paired_round_trips(window.listen_port(), rounds, [](int) {}, [](int fd) { return round_trip(fd, header(2), ACK_BYTES); });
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
  // Every thread on one processor, the echo's and the window's alike.
  bench::one_processor_offscreen();
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;

  QTemporaryDir dir;
  WindowHost host(bench::window_options(dir), Widgets::Qt);
  DIREDAROvo& window = host.window();
  if (!bench::window_ready(window)) return 1;

  // Each figure is measured REPEATS times, each time paired with its floor; the run with the
  // median ratio is kept, so that a burst of load from other programs sways neither way.
  const struct {
    const char* name;
    Figures (*measure)(DIREDAROvo&, int);
    double goal;  // 0: none
  } figures[] = {
      {"WREG read answered from the cache", cached_read, 1.3},
      {"WREG read relayed to the emulator", relayed_read, 3.0},
      {"re-initialise (acknowledgement only)", reinitialise, 0},
      {"echo through Qt's event loop (least for any Qt server)", qt_echo, 0},
  };
  constexpr int REPEATS = 3;
  std::printf("median of up to %d round trips, the median of %d runs\n", rounds, REPEATS);
  for (const auto& f : figures) {
    std::vector<Figures> runs;
    for (int i = 0; i < REPEATS; ++i) runs.push_back(f.measure(window, rounds));
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.figure / a.floor < b.figure / b.floor; });
    const Figures& kept = runs[runs.size() / 2];
    print(f.name, kept.figure, kept.floor, f.goal);
  }
  return 0;
}
