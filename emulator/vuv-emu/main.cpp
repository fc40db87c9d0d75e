// vuv-emu: the virtual emulator as a device of its own. It serves one device on a socket in
// the user's runtime folder until it is stopped (SIGINT, SIGTERM) or the scenario unplugs it;
// hosts see it arrive and leave like a device being plugged in and pulled out. SIGUSR1 prints
// the debug target's state, with the cycle count a debugger cannot read; SIGUSR2 takes the chip
// out of the socket and puts the scenario's next one in, as an operator does between two burns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "cli.h"
#include "model/usb_device.h"
#include "platform/paths.h"
#include "model/emulator_socket_server.h"
#include "usb/socket_link.h"
#include "usb/virtual_bus.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int signal) { stop_signal = signal; }
volatile std::sig_atomic_t status_signal = 0;
extern "C" void on_status_signal(int) { status_signal = 1; }
volatile std::sig_atomic_t swap_signal = 0;
extern "C" void on_swap_signal(int) { swap_signal = 1; }

// The exit codes every tool shares (docs/cli.md).
constexpr int EXIT_RUNTIME = 1;  // the socket cannot be served
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INPUT = 3;    // the scenario file or a setting does not load
constexpr int NAME_TRIES = 100;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: vuv-emu [SCENARIO] [--trace FILE] [--name NAME] [--json] [-q] [settings...]\n"
               "Serves one virtual emulator until stopped. SCENARIO is a scenario file; the\n"
               "settings below override it (docs/virtual-emulator.md).\n\n"
               "  --trace FILE   append a JSON Lines trace of every call and report\n"
#ifdef _WIN32
               "  --name NAME    the device's name (default: emu0, emu1, ... the first free)\n"
#else
               "  --name NAME    the device's socket name (default: emu0, emu1, ... the first free)\n"
#endif
               "  --json         the start and end lines as JSON objects (docs/cli.md, schema 1)\n"
               "  -q             print neither line\n"
               "  --help, --version\n"
#ifdef _WIN32
               "Exit status: 0 stopped or unplugged; 1 the device cannot be served; 2 usage error;\n"
               "3 the scenario file or a setting is refused; 6 a fault of vuv-emu's own.\n");
#else
               "Exit status: 0 stopped or unplugged; 1 the socket cannot be served; 2 usage error;\n"
               "3 the scenario file or a setting is refused; 6 a fault of vuv-emu's own.\n"
               "SIGUSR1 prints the debug target's state: run or halt, PC, instruction cycles.\n"
               "SIGUSR2 swaps the chip: the one in the socket out (kept with --keep-removed), the\n"
               "scenario's next one in (blank unless --chips says otherwise); the host is told both.\n");
#endif
  for (const emu::ScenarioFlag& f : emu::scenario_flags())
    std::fprintf(out, "  %-18s %s\n", std::string(f.flag).c_str(), std::string(f.help).c_str());
}

struct Options {
  std::string scenario_path;
  std::string trace_path;
  std::string name;
  bool json = false;
  bool quiet = false;
  std::vector<std::pair<const emu::ScenarioFlag*, std::string>> settings;
};

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return error = std::string(arg) + " needs a value", false;
      out = argv[++i];
      return true;
    };
    if (arg == "--json" || arg == "-q" || arg == "--quiet") {
      (arg == "--json" ? o.json : o.quiet) = true;
    } else if (arg == "--trace") {
      if (!value(o.trace_path)) return false;
    } else if (arg == "--name") {
      if (!value(o.name)) return false;
      if (!usb::device_name_of_socket(o.name + usb::SOCKET_SUFFIX))
        return error = "--name: letters, digits, '.', '_' and '-' only, at most 40 characters", false;
    } else if (const emu::ScenarioFlag* flag = emu::find_scenario_flag(arg)) {
      std::string v(flag->fixed_value);
      if (flag->fixed_value.empty() && !value(v)) return false;
      o.settings.emplace_back(flag, v);
    } else if (!arg.starts_with("-") && o.scenario_path.empty()) {
      o.scenario_path = std::string(arg);
    } else if (arg.starts_with("-")) {
      return error = "unknown option " + std::string(arg), false;
    } else {
      return error = "one SCENARIO only (got '" + o.scenario_path + "' and '" + std::string(arg) + "')", false;
    }
  }
  return true;
}

// The trace goes to a regular file (made when missing): a pipe would block the emulator before it
// serves, and a device such as /dev/full would lose the trace unseen. A name that starts with
// '-' reads as an option wherever it is passed on.
bool check_options(const Options& o, std::string& error) {
  if (!o.trace_path.empty()) {
    std::error_code failed;
    const auto status = std::filesystem::status(platform::native_path(o.trace_path), failed);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      return error = "--trace " + o.trace_path + ": not a regular file", false;
  }
  if (o.name.starts_with("-")) return error = "--name " + o.name + ": must not start with '-'", false;
  return true;
}

bool build_scenario(const Options& o, emu::Scenario& scenario, std::string& error) {
  if (!o.scenario_path.empty() && !emu::load_scenario(o.scenario_path, scenario, &error)) return false;
  for (const auto& [flag, value] : o.settings) {
    std::string key(flag->key), v = value;
    if (key.empty()) {  // --fault KEY=VALUE
      const size_t eq = value.find('=');
      if (eq == std::string::npos) return error = std::string(flag->flag) + ": expected STEP=ACTION", false;
      key = value.substr(0, eq);
      v = value.substr(eq + 1);
    }
    std::string reason;
    if (!emu::apply_setting(scenario, flag->section, key, v, &reason))
      return error = std::string(flag->flag) + ": " + reason, false;
  }
  return true;
}

void print_target_status(const std::string& name, const emu::Device& model, bool json) {
  const emu::TargetState target = model.target();
  const char* state = model.target_running() ? "running" : "halted";
  if (json)
    std::printf("{\"schema\":1,\"tool\":\"vuv-emu\",\"event\":\"target\",\"device\":%s,\"state\":\"%s\",\"pc\":%u,"
                "\"cycles\":%llu}\n",
                cli::json_string(name).c_str(), state, unsigned(target.pc), static_cast<unsigned long long>(target.cycles));
  else
    std::printf("vuv-emu: device %s target %s at 0x%04X, %llu cycles\n", name.c_str(), state, unsigned(target.pc),
                static_cast<unsigned long long>(target.cycles));
  std::fflush(stdout);
}

void swap_chip(const std::string& name, emu::Device& model, bool json, bool quiet) {
  model.swap_chip();
  const int number = model.chip_number();
  if (json)
    std::printf("{\"schema\":1,\"tool\":\"vuv-emu\",\"event\":\"chip_inserted\",\"device\":%s,\"chip\":%d}\n",
                cli::json_string(name).c_str(), number);
  else if (!quiet)
    std::printf("vuv-emu: device %s chip %d inserted\n", name.c_str(), number);
  std::fflush(stdout);
}

int emu_main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return usage(stdout), 0;
    if (std::string_view(argv[i]) == "--version") return cli::print_version("vuv-emu"), 0;
  }
  Options options;
  emu::Scenario scenario;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "vuv-emu: %s\nTry 'vuv-emu --help'.\n", error.c_str());
    return EXIT_USAGE;
  }
  if (!check_options(options, error)) {
    std::fprintf(stderr, "vuv-emu: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  if (!build_scenario(options, scenario, error)) {
    std::fprintf(stderr, "vuv-emu: %s\n", error.c_str());
    return EXIT_INPUT;
  }
  auto device = emu::make_usb_device(scenario, options.trace_path, &error);
  if (!device) {
    std::fprintf(stderr, "vuv-emu: %s\n", error.c_str());
    return EXIT_INPUT;
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool unplugged = false;
  device->set_unplug_handler([&] {
    std::lock_guard lock(mutex);
    unplugged = true;
    wake.notify_all();
  });

  // Before the socket appears: whoever sees the device may stop it at once.
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
#ifdef SIGBREAK
  std::signal(SIGBREAK, on_stop_signal);  // Ctrl+Break in a Windows console
#endif
#ifdef SIGUSR1
  std::signal(SIGUSR1, on_status_signal);
#endif
#ifdef SIGUSR2
  std::signal(SIGUSR2, on_swap_signal);
#endif

  const std::string dir = usb::emulator_socket_dir();
  usb::EmulatorSocketServer server(device);
  bool started = false;
  std::string name = options.name;
  for (int n = 0; !started && n < (options.name.empty() ? NAME_TRIES : 1); ++n) {
    if (options.name.empty()) name = "emu" + std::to_string(n);
    started = server.start(dir, name, &error);
  }
  if (!started) {
    std::fprintf(stderr, "vuv-emu: %s\n", error.c_str());
    return EXIT_RUNTIME;
  }
  device->model().set_name(name);

  // A stand-in for another program holds the device, so that every host's open is refused.
  std::unique_ptr<usb::Transport> stand_in;
  if (scenario.refuse_open) {
    usb::VirtualBus bus(dir);
    for (const usb::DeviceInfo& info : bus.socket_devices())
      if (info.locator == server.socket_path() && (stand_in = bus.make_transport(info))) stand_in->open();
  }
  if (options.json)
    std::printf("{\"schema\":1,\"tool\":\"vuv-emu\",\"event\":\"serving\",\"device\":%s,\"socket\":%s}\n",
                cli::json_string(name).c_str(), cli::json_string(server.socket_path()).c_str());
  else if (!options.quiet)
    std::printf("vuv-emu: device %s on %s\n", name.c_str(), server.socket_path().c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(mutex);
    while (!unplugged && !stop_signal) {
      wake.wait_for(lock, std::chrono::milliseconds(100));
      if (status_signal) {
        status_signal = 0;
        print_target_status(name, device->model(), options.json);
      }
      if (swap_signal) {
        swap_signal = 0;
        swap_chip(name, device->model(), options.json, options.quiet);
      }
    }
  }
  if (stand_in) stand_in->close();
  server.stop();
  device->set_unplug_handler(nullptr);
  if (options.json)
    std::printf("{\"schema\":1,\"tool\":\"vuv-emu\",\"event\":\"%s\",\"device\":%s}\n",
                unplugged ? "unplugged" : "stopped", cli::json_string(name).c_str());
  else if (!options.quiet)
    std::printf("vuv-emu: device %s %s\n", name.c_str(), unplugged ? "unplugged" : "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return cli::run_main("vuv-emu", argc, argv, emu_main); }
