// One source step as an editor makes it: a DAP `next` request to vuv-dap (a process, over its
// loopback port) until its `stopped` event, against the same step sent by vuv-dbg's client
// (step, then the program counter the editor shows), on the window's in-process virtual
// emulator. The two alternate, so that both meet the machine in the same state; the goal is a
// ratio of at most 1.5.
//   bench_debugger_dap [steps]   (default 2000, or fewer when the figure passes its time budget)
// Needs gpasm for the program's .cod file.

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "bench_window.h"
#include "client.h"
#include "table.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_debugger_dap: %s\n", what.c_str());
  std::exit(1);
}

// A straight run of instructions, one a line, looping back at its end: every `next` is one
// instruction to the next line.
bool write_program(const std::string& dir) {
  std::ofstream source(dir + "/steps.asm");
  source << "        processor 16f877a\n        org 0\nstart:\n";
  for (int i = 0; i < 64; ++i) source << "        incf 0x20, f\n";
  source << "        goto start\n        end\n";
  source.close();
  return std::system(("cd '" + dir + "' && gpasm -p 16f877a steps.asm >/dev/null 2>&1").c_str()) == 0;
}

// The editor's end of a DAP connection: framed JSON over a socket.
class DapClient {
public:
  explicit DapClient(int fd) : fd_(fd) {}
  ~DapClient() { close(fd_); }
  void send(const std::string& command, json arguments = json::object()) {
    const std::string body = json{{"seq", ++seq_}, {"type", "request"}, {"command", command}, {"arguments", arguments}}.dump();
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, frame.data(), frame.size(), 0) != ssize_t(frame.size())) fail("send to vuv-dap");
  }
  // Reads messages until one matches; a failed response ends the benchmark.
  json until(const std::string& type, const std::string& name) {
    for (;;) {
      json m = next();
      if (m["type"] == "response" && !m["success"].get<bool>()) fail("vuv-dap refused " + m.dump());
      if (m["type"] == type && (m["type"] == "event" ? m["event"] : m["command"]) == name) return m;
    }
  }

private:
  json next() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const size_t length = std::stoul(buffer_.substr(buffer_.find(':') + 1, end));
    while (buffer_.size() < end + 4 + length) fill();
    json m = json::parse(buffer_.substr(end + 4, length));
    buffer_.erase(0, end + 4 + length);
    return m;
  }
  void fill() {
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) fail("vuv-dap closed the connection");
    buffer_.append(chunk, size_t(n));
  }
  int fd_;
  int seq_ = 0;
  std::string buffer_;
};

int connect_retrying(uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fail("cannot connect to vuv-dap");
}

constexpr auto TIME_BUDGET = std::chrono::seconds(10);
constexpr size_t MIN_SAMPLES = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread on one processor, vuv-dap's too (it inherits this), as in bench_debugger.
  bench::one_processor_offscreen();
  QApplication app(argc, argv);
  const int steps = argc > 1 ? std::max(20, std::atoi(argv[1])) : 2000;

  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString();
  if (!write_program(folder)) fail("gpasm could not assemble the program (is gputils installed?)");
  WindowHost host(bench::window_options(dir), Widgets::Qt);
  DIREDAROvo& window = host.window();
  if (!bench::window_ready(window)) return 1;
  const uint16_t vuv_port = window.listen_port();

  // vuv-dap as an editor starts it, on a port of its own.
  const uint16_t dap_port = uint16_t(20000 + getpid() % 20000);
  const std::string port_text = std::to_string(dap_port);
  char* dap_argv[] = {const_cast<char*>(VUV_DAP_PATH), const_cast<char*>("--port"), const_cast<char*>(port_text.c_str()), nullptr};
  pid_t dap = -1;
  if (posix_spawn(&dap, VUV_DAP_PATH, nullptr, nullptr, dap_argv, environ) != 0) fail("cannot start " VUV_DAP_PATH);

  QEventLoop loop;
  double dap_median = 0, client_median = 0;
  std::thread editor([&] {
    DapClient dc(connect_retrying(dap_port));
    dc.send("initialize", {{"adapterID", "vuv"}});
    dc.until("response", "initialize");
    dc.send("attach", {{"cod", folder + "/steps.cod"}, {"port", vuv_port}, {"stopOnEntry", true}});
    dc.until("event", "initialized");
    dc.send("configurationDone");
    dc.until("event", "stopped");

    dbgcli::Session session;
    std::string error;
    if (!session.open("127.0.0.1", vuv_port, 3, error)) fail(error);
    const dbgcli::ParseResult parsed = dbgcli::parse_args({"step", "read", "pc"});
    dbgcli::Bytes answer;

    std::vector<double> dap_times, client_times;
    const auto deadline = Clock::now() + TIME_BUDGET;
    while (dap_times.size() < size_t(steps) && (dap_times.size() < MIN_SAMPLES || Clock::now() < deadline)) {
      auto start = Clock::now();
      dc.send("next", {{"threadId", 1}});
      dc.until("event", "stopped");
      dap_times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());

      start = Clock::now();
      for (const dbgcli::Request& r : parsed.options.requests)
        if (!session.ask(r, 3, answer, error)) fail(error);
      client_times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    dap_median = median(dap_times);
    client_median = median(client_times);
    dc.send("disconnect");
    dc.until("response", "disconnect");
    std::printf("%zu steps each\n", dap_times.size());
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  editor.join();
  kill(dap, SIGTERM);
  waitpid(dap, nullptr, 0);

  const double ratio = dap_median / client_median, goal = 1.5;
  std::printf("DAP next to its stopped event %9.1f us   vuv-dbg's client: step, read pc %9.1f us   ratio %.2f   goal <= %.1f %s\n",
              dap_median, client_median, ratio, goal, ratio <= goal ? "met" : "MISSED");
  bench::row("DAP next to stopped (vuv-dap)", bench::text("%.1f us", dap_median),
             bench::text("vuv-dbg step+pc %.1f us", client_median), ratio, bench::text("<= %.1f", goal), ratio <= goal);
  return 0;
}
