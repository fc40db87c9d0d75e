// End-to-end figures of the emulator link against virtual emulators (no hardware here):
//  1. CPU that a connected, idle receiver uses over 10 s, in process and over a vuv-emu
//     socket, against a floor measured in the same run: a thread that only waits 100 ms at a
//     time, the least any bounded receive can cost.
//  2. Time from an unplug to the receiver's end, through the hot-plug source (a callback that
//     drops the link, as the window's removal handling does): in process, and a vuv-emu
//     process going away (found by the 100 ms socket watch). A receiver whose device has gone
//     waits up to Usbio::RECV_IDLE_MS per receive, so that much is expected on top.
// Prints both; run as: bench_usb_link [seconds]

#include <sys/resource.h>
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
#include "usb/emulator_socket_server.h"
#include "usb/hotplug.h"
#include "usb/virtual_bus.h"
#include "receiver_events.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char pattern[] = "/tmp/vuv-usb-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  idle_cpu(seconds, dir);
  removal_latency(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
