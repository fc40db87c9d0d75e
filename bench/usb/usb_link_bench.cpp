// End-to-end figures of the emulator link against virtual emulators (no hardware here):
//  1. CPU that a connected, idle receiver uses over 10 s, in process and over a vuv-emu
//     socket, against a floor measured in the same run: a thread that only waits 100 ms at a
//     time, the least any bounded receive can cost.
//  2. Time from an unplug to the receiver's end, through the hot-plug source (a callback that
//     drops the link, as the window's removal handling does): in process, and a vuv-emu
//     process going away (found by the 100 ms socket watch). A receiver whose device has gone
//     waits up to Usbio::RECV_IDLE_MS per receive, so that much is expected on top.
//  3. With 200 sockets in the folder that accept and never answer: the time from a vuv-emu
//     device's start to its arrival through the hot-plug source, and of `vuv-burn --list`
//     (the goal: one probe time, 300 ms, plus the 100 ms look, not one probe each).
// Prints them; run as: bench_usb_link [seconds]

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "usb/device_link.h"
#include "model/emulator_socket_server.h"
#include "usb/hotplug.h"
#include "usb/virtual_bus.h"
#include "receiver_events.h"
#include "table.h"

namespace {

using Clock = std::chrono::steady_clock;

class SilentDevice : public usb::VirtualDevice {
public:
  bool on_output_report(const usb::Report&) override { return true; }
};

class NullPane : public logging::LogPane {
public:
  void append_line(std::string_view, int) override {}
  void set_text(std::string_view) override {}
  std::string text() const override { return {}; }
  int line_count() const override { return 1; }
};

double thread_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

// One host connected to one device: its receiver runs on a thread that measures itself.
struct Receiver {
  Receiver(std::shared_ptr<usb::DeviceBus> bus) : usbio(std::move(bus)) {}
  bool open() { return usbio.USBIO_OpenDevice(0) == 0; }
  void start() {
    state.link_active = true;
    state.receiver_alive = true;
    thread = std::thread([this] {
      const double start = thread_cpu_ms();
      usb::ReceiveThread(usbio, state, dispatcher);
      cpu_ms = thread_cpu_ms() - start;
    });
  }
  void stop() {
    state.link_active = false;
    if (thread.joinable()) thread.join();
  }

  usb::Usbio usbio;
  usb::LinkState state;
  NullPane log;
  test_support::RecordingReceiverEvents events;
  usb::ReportDispatcher dispatcher{state, log, events};
  std::thread thread;
  double cpu_ms = 0;
};

void idle_cpu(int seconds, const std::string& dir) {
  auto local_bus = std::make_shared<usb::VirtualBus>("");
  local_bus->plug("emu", std::make_shared<SilentDevice>());
  Receiver local(local_bus);

  usb::EmulatorSocketServer server(std::make_shared<SilentDevice>());
  std::string error;
  if (!server.start(dir, "bench", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  Receiver remote(std::make_shared<usb::VirtualBus>(dir));
  if (!local.open() || !remote.open()) {
    std::fprintf(stderr, "cannot open the virtual emulators\n");
    std::exit(1);
  }

  std::atomic<bool> floor_running{true};
  double floor_ms = 0;
  std::thread floor([&] {
    const double start = thread_cpu_ms();
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lock(m);
    while (floor_running) never.wait_for(lock, std::chrono::milliseconds(usb::Usbio::RECV_TIMEOUT_MS));
    floor_ms = thread_cpu_ms() - start;
  });
  local.start();
  remote.start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  local.stop();
  remote.stop();
  floor_running = false;
  floor.join();
  server.stop();

  const double wall_ms = seconds * 1000.0;
  std::printf("idle receiver CPU over %d s (%% of one core):\n", seconds);
  std::printf("  floor (100 ms waits)   %8.3f ms  %6.4f %%\n", floor_ms, 100 * floor_ms / wall_ms);
  std::printf("  in process             %8.3f ms  %6.4f %%  ratio to floor %.2f\n", local.cpu_ms,
              100 * local.cpu_ms / wall_ms, local.cpu_ms / std::max(floor_ms, 0.001));
  std::printf("  vuv-emu socket         %8.3f ms  %6.4f %%  ratio to floor %.2f\n", remote.cpu_ms,
              100 * remote.cpu_ms / wall_ms, remote.cpu_ms / std::max(floor_ms, 0.001));
}

// Milliseconds from unplug() to the receiver's end, the link dropped by the hot-plug callback.
template <typename Plug, typename Unplug>
double removal_ms(std::shared_ptr<usb::VirtualBus> bus, Plug plug, Unplug unplug) {
  plug();
  Receiver host(bus);
  if (!host.open()) return -1;
  usb::VirtualHotplugSource source(bus);
  source.start([&](uint32_t event, const usb::DeviceRecord&) {
    if (event == usb::DEVICE_REMOVE_COMPLETE) host.state.link_active = false;
  });
  host.start();
  // Unplug while the receiver waits inside a receive, as it nearly always does.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = Clock::now();
  unplug();
  host.thread.join();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  source.stop();
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void removal_latency(const std::string& dir) {
  constexpr int RUNS = 15;
  std::vector<double> local, remote;
  for (int i = 0; i < RUNS; ++i) {
    auto bus = std::make_shared<usb::VirtualBus>("");
    local.push_back(removal_ms(
        bus, [&] { bus->plug("emu", std::make_shared<SilentDevice>()); }, [&] { bus->unplug("emu"); }));
  }
  for (int i = 0; i < RUNS; ++i) {
    auto bus = std::make_shared<usb::VirtualBus>(dir);
    usb::EmulatorSocketServer server(std::make_shared<SilentDevice>());
    remote.push_back(removal_ms(
        bus, [&] { server.start(dir, "bench", nullptr); }, [&] { server.stop(); }));
  }
  std::printf("unplug to receiver end (median of %d, max):\n", RUNS);
  std::printf("  in process             %8.2f ms  max %8.2f ms\n", median(local), *std::max_element(local.begin(), local.end()));
  std::printf("  vuv-emu process gone   %8.2f ms  max %8.2f ms  (socket watch every %d ms)\n", median(remote),
              *std::max_element(remote.begin(), remote.end()), usb::VirtualHotplugSource::POLL_MS);
}

// Sockets named like devices that accept (into their backlog) and never answer.
std::vector<int> silent_sockets(const std::string& dir, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/silent%d.sock", dir.c_str(), i);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
      std::fprintf(stderr, "cannot make silent socket %d in %s\n", i, dir.c_str());
      std::exit(1);
    }
    fds.push_back(fd);
  }
  return fds;
}

void among_silent_sockets(const std::string& runtime_dir) {
  constexpr int SILENT = 200, RUNS = 5;
  constexpr double GOAL_MS = 1000;  // a few looks, far from one probe time per socket
  const std::string dir = runtime_dir + "/vuv-emu";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  const std::vector<int> silent = silent_sockets(dir, SILENT);
  std::vector<double> arrival, listing;
  for (int i = 0; i < RUNS; ++i) {
    auto bus = std::make_shared<usb::VirtualBus>(dir);
    usb::VirtualHotplugSource source(bus);
    std::mutex m;
    std::condition_variable arrived;
    bool seen = false;
    source.start([&](uint32_t event, const usb::DeviceRecord&) {
      std::lock_guard lock(m);
      if (event == usb::DEVICE_ARRIVAL) seen = true;
      arrived.notify_all();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first look is over
    usb::EmulatorSocketServer server(std::make_shared<SilentDevice>());
    const auto t0 = Clock::now();
    server.start(dir, "bench", nullptr);
    {
      std::unique_lock lock(m);
      arrived.wait_for(lock, std::chrono::seconds(30), [&] { return seen; });
    }
    arrival.push_back(seen ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1);
    source.stop();

    const std::string command = "XDG_RUNTIME_DIR='" + runtime_dir + "' '" VUV_BURN_PROGRAM "' --list >/dev/null 2>&1";
    const auto t1 = Clock::now();
    const int status = std::system(command.c_str());
    listing.push_back(status == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - t1).count() : -1);
    server.stop();
  }
  for (int fd : silent) ::close(fd);
  const double a = median(arrival), l = median(listing);
  std::printf("among %d silent sockets (median of %d): arrival %.1f ms, vuv-burn --list %.1f ms\n", SILENT, RUNS, a, l);
  const bool failed = std::min(*std::min_element(arrival.begin(), arrival.end()),
                               *std::min_element(listing.begin(), listing.end())) < 0;
  if (failed) std::printf("a device did not arrive or vuv-burn --list failed\n");
  bench::row("arrival among 200 silent sockets", bench::text("%.0f ms", a), "one probe round 300 ms", a / 300, "< 1 s", !failed && a < GOAL_MS);
  bench::row("vuv-burn --list among 200 silent sockets", bench::text("%.0f ms", l), "one probe round 300 ms", l / 300, "< 1 s", !failed && l < GOAL_MS);
  if (failed) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char pattern[] = "/tmp/vuv-usb-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  idle_cpu(seconds, dir);
  removal_latency(dir);
  among_silent_sockets(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
