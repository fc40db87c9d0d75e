// vuv-burn: burns one emulation file into every connected emulator, or the named ones, at once.
// Each emulator gets what the window has for its one: its own USB library instance, link
// state, report receiver (usb::DeviceLink) and sender (programming::Transfers), with the
// window's time-outs, so an emulator answers vuv-burn exactly as it answers vuv.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli.h"
#include "job_run.h"
#include "records/record_store.h"
#include "i18n/i18n.h"
#include "image/download_buffer.h"
#include "image/program_image.h"
#include "log/log_pane.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "programming/burn_policy.h"
#include "programming/reasons.h"
#include "programming/transfers.h"
#include "session/burn_service.h"
#include "usb/device_link.h"
#include "usb/hid_bus.h"
#include "usb/socket_link.h"
#include "usb/status_dispatch.h"
#include "usb/usb_environment.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* TOOL = "vuv-burn";
constexpr const char* USAGE =
    "usage: vuv-burn FILE [--device NAME ...] [--yes] [--json] [--lang zh|en] [-q | -v]\n"
    "       vuv-burn --job JOB --confirm DIGITS [--repeat] [--log-file LOG] [--device NAME ...] [--json]\n"
    "       vuv-burn --records DB --export csv|jsonl\n"
    "       vuv-burn --make-job JOB FILE --station NAME [--records DB] [--limit N] [--serial-...]\n"
    "       vuv-burn --list [--device NAME ...] [--json]\n"
    "Burns the emulation file FILE (Intel HEX) into the OTP chip of every connected emulator, or\n"
    "of each one named, all at once. It burns without asking: a burn cannot be undone. When\n"
    "stdin is a terminal it burns only with --yes; without it, it shows what it would burn.\n"
    "\n"
#ifdef _WIN32
    "  --device NAME  burn only this emulator (repeatable): its name as --list shows it (emu0 for\n"
    "                 a virtual one), or its whole interface path\n"
#else
    "  --device NAME  burn only this emulator (repeatable): its name as listed (emu0, hidraw3),\n"
    "                 its device node or socket path, or its whole interface path\n"
#endif
    "  --yes          burn although stdin is a terminal\n"
    "  --list         list the emulators found and burn nothing\n"
    "  --json         one JSON object (docs/cli.md, schema 1) instead of text\n"
    "  --lang zh|en   the language of reasons and log lines (default: the system's)\n"
    "  -q             print nothing but errors; the exit status tells the result\n"
    "  -v             also print each emulator's log lines\n"
    "  --help, --version\n"
    "\n"
    "A production job (docs/production.md) burns the job's file with its serial numbers, one\n"
    "record per chip in the job's record store, after a blank check of each chip:\n"
    "  --job JOB         the job file\n"
    "  --confirm DIGITS  the last four digits of the job's checksum, confirming the job\n"
    "  --repeat          keep burning as the operator puts in new chips, until the job's\n"
    "                    limit or Ctrl+C (each emulator burns the chip it holds first)\n"
    "  --log-file LOG    append every time-stamped line to LOG too\n"
    "  --records DB      keep a record of each emulator's burn of FILE in the store DB too\n"
    "  --records DB --export csv|jsonl   print the store's records (docs/cli.md)\n"
    "  --make-job JOB FILE  write a job for FILE: --station NAME, --records DB, --limit N,\n"
    "                    --serial-counter START[:STEP] or --serial-list LIST, --serial-format\n"
    "                    decimal|hexadecimal|bcd, --serial-width DIGITS, --serial-words A,B,...,\n"
    "                    --serial-encoding raw|retlw, --serial-order big|little, --password-stdin\n"
    "\n"
    "It refuses what vuv refuses: a file that does not load (or has records with a wrong\n"
    "checksum), configuration words that select no burn position, a file with nothing to burn\n"
    "(the words its mode burns, from word 0, all erased) or with program words beyond them, an\n"
    "emulator held by another program (vuv itself among them), and whatever the emulator or the\n"
    "chip refuses (a used position, a configuration mismatch). Each step waits at most 10 s for\n"
    "the emulator.\n"
    "\n"
    "Exit status: 0 every emulator burned and verified; 2 usage error, or a terminal without\n"
    "--yes; 3 the file; 4 an emulator refused or failed, is held, or none was found; 5 an\n"
    "emulator stopped answering (and none failed otherwise); 6 a fault of vuv-burn's own.\n";

using cli::Verbosity;

// vuv-burn's own lines, in Chinese as the program writes every text (po/en.po has their English).
constexpr const char* NO_EMULATOR = "没有找到仿真器，未烧录";
constexpr const char* NO_EMULATOR_NAMED = "没有名为'%s'的仿真器，未烧录";
constexpr const char* NOTHING_BURNED = "未烧录";
// The run's header and summary, one form for one emulator and one for several.
constexpr const char* HEADER_ONE = "%s: %s模式位置%d，CKSUM 0x%04x，%zu个仿真器\n";
constexpr const char* HEADER_MANY = "%s: %s模式位置%d，CKSUM 0x%04x，共%zu个仿真器\n";
constexpr const char* SUMMARY_ONE = "合计: %zu个仿真器，%zu个已烧录，%zu个失败，%zu个被占用\n";
constexpr const char* SUMMARY_MANY = "合计: 共%zu个仿真器，%zu个已烧录，%zu个失败，%zu个被占用\n";
// One emulator's result: its name, the result's code (as the JSON gives it), where, the checksum, the time.
constexpr const char* BURN_LINE = "%-*s %-13s %s模式位置%d  CKSUM 0x%04x  %6d ms";
constexpr const char* WOULD_BURN = "vuv-burn: 将烧录%s\n";
constexpr const char* NEEDS_YES = "vuv-burn: 烧录不可撤销；加上--yes再运行才会烧录。未烧录。\n";

struct Options {
  std::string file;
  burn_tool::JobOptions job;
  std::string records;
  std::string export_format;
  std::vector<std::string> devices;
  bool yes = false;
  bool list = false;
  bool json = false;
  Verbosity verbosity = Verbosity::normal;
};

// Returns -1 when the options are sound, else the exit status (help, version, usage error).
int parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::fputs(USAGE, stdout), cli::EXIT_OK;
    if (arg == "--version") return cli::print_version(TOOL), cli::EXIT_OK;
    if (arg == "--device" || arg.starts_with("--device=")) {
      std::string value;
      if (arg != "--device") value = arg.substr(9);
      else if (i + 1 < argc) value = argv[++i];
      if (value.empty()) return cli::usage_error(TOOL, "--device needs a value");
      o.devices.push_back(value);
      continue;
    }
    // The options that take a value: --name VALUE or --name=VALUE.
    bool valued = false;
    for (auto [name, target] : {std::pair{"--job", &o.job.job_path}, {"--confirm", &o.job.confirm},
                                {"--log-file", &o.job.log_file}, {"--records", &o.records}, {"--export", &o.export_format}}) {
      const std::string_view n = name;
      if (arg != n && !(arg.starts_with(n) && arg.size() > n.size() && arg[n.size()] == '=')) continue;
      std::string value = arg == n ? (i + 1 < argc ? argv[++i] : "") : std::string(arg.substr(n.size() + 1));
      if (value.empty()) return cli::usage_error(TOOL, std::string(n) + " needs a value");
      *target = value;
      valued = true;
    }
    if (valued) continue;
    std::string error;
    const cli::Taken taken = cli::common_option(argc, argv, &i, &o.verbosity, &error);
    if (taken == cli::Taken::usage_error) return cli::usage_error(TOOL, error);
    if (taken == cli::Taken::yes) continue;
    if (arg == "--yes" || arg == "-y") {
      o.yes = true;
    } else if (arg == "--list") {
      o.list = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--repeat") {
      o.job.repeat = true;
    } else if (arg.starts_with("-") && arg != "-") {
      return cli::usage_error(TOOL, "unknown option " + std::string(arg.substr(0, arg.find('='))));
    } else if (!o.file.empty()) {
      return cli::usage_error(TOOL, "one FILE only (got '" + o.file + "' and '" + std::string(arg) + "')");
    } else {
      o.file = arg;
    }
  }
  if (!o.export_format.empty()) {
    if (o.records.empty()) return cli::usage_error(TOOL, "--export needs --records DB");
    if (!o.file.empty() || !o.job.job_path.empty()) return cli::usage_error(TOOL, "--export burns nothing: no FILE or --job");
    return -1;
  }
  if (!o.job.job_path.empty()) {
    if (!o.file.empty()) return cli::usage_error(TOOL, "a job names its own file: FILE or --job, not both");
    if (!o.records.empty()) return cli::usage_error(TOOL, "a job names its own record store: no --records with --job");
    o.job.json = o.json;
    o.job.verbosity = o.verbosity;
    return -1;
  }
  if (o.job.repeat || !o.job.confirm.empty() || !o.job.log_file.empty())
    return cli::usage_error(TOOL, "--repeat, --confirm and --log-file go with --job");
  if (o.file.empty() && !o.list) return cli::usage_error(TOOL, "no FILE");
  return -1;
}

// Why the file may not be burned (one line naming the file and, where there is one, the HEX
// line; and the reason code); an empty line when it may.
struct Fault {
  std::string line;
  std::string reason;
};

Fault load_job(const std::string& path, programming::BurnJob& job) {
  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  logging::TextLogPane pane;
  const image::LoadStatus status = program.load(path, pane);
  if (status != image::LoadStatus::loaded)
    return {cli::load_fault(path, status, program.hex_result()), programming::reason_code(programming::Refusal::file_not_loaded)};
  // The rule the window and a debugger's write burn by; nobody here can choose to burn a file
  // without configuration words or one with words its mode would not burn.
  const programming::Verdict verdict = programming::judge_file(program, status, path);
  if (!verdict.burnable()) return {verdict.line, programming::reason_code(verdict.refusal)};
  job = session::job_of(program, path, programming::Requester::batch);
  return {};
}

// Where an emulator is, as a user passes it to --device: on Windows its interface path,
// elsewhere its device node (/dev/hidraw3) or its vuv-emu socket file.
const std::string& device_path(const usb::DeviceInfo& info) {
#ifdef _WIN32
  return info.path;
#else
  return info.locator.empty() ? info.path : info.locator;
#endif
}

bool named(const usb::DeviceInfo& info, const std::string& name) {
  return name == usb::emulator_name(info) || name == info.locator || name == info.path;
}

// Ctrl+C, SIGTERM, SIGHUP (and Ctrl+Break on Windows) during a burn follow the window's rule for
// its close box: before the first burn command a burn stops at once; after it, it is finished,
// since a position left half-written is spent for nothing. A second signal says what the run
// waits for.
// Lock-free, so the handler may touch it; the workers read it on their own threads.
std::atomic<int> stop_signals{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first stop's acknowledgement; the progress display says it in its frame while it draws.
constexpr char STOPPING[] = "vuv-burn: stopping: nothing new starts, burns already writing to a chip finish";
std::atomic<bool> progress_drawn{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Only async-signal-safe calls here.
void write_stderr(const char* text, size_t length) {
#ifdef _WIN32
  [[maybe_unused]] const auto written = _write(2, text, unsigned(length));
#else
  [[maybe_unused]] const auto written = ::write(2, text, length);
#endif
}

extern "C" void on_stop_signal(int signal) {
  const int saved_errno = errno;
  if (stop_signals.fetch_add(1) > 0) {
    static const char waiting[] =
        "vuv-burn: finishing the burns already writing to a chip (a position left half-written is lost); "
        "the others have stopped\n";
    write_stderr(waiting, sizeof waiting - 1);
  } else if (!progress_drawn) {
    write_stderr(STOPPING, sizeof STOPPING - 1);
    write_stderr("\n", 1);
  }
  std::signal(signal, on_stop_signal);
  errno = saved_errno;
}

bool stop_requested() { return stop_signals > 0; }

void catch_stop_signals() {
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
#ifdef SIGHUP
  std::signal(SIGHUP, on_stop_signal);  // the terminal closed
#endif
#ifdef SIGBREAK
  std::signal(SIGBREAK, on_stop_signal);
#endif
}

enum class Result { waiting, burning, burned, refused, verify_failed, failed, held, timeout, cut_off, stopped };

const char* result_name(Result r) {
  switch (r) {
    case Result::waiting: return "waiting";
    case Result::burning: return "burning";
    case Result::burned: return "burned";
    case Result::refused: return "refused";
    case Result::verify_failed: return "verify_failed";
    case Result::failed: return "failed";
    case Result::held: return "held";
    case Result::timeout: return "timeout";
    case Result::cut_off: return "cut_off";
    case Result::stopped: return "stopped";
  }
  return "?";
}

// vuv-burn's result for the session's report (vuv-burn adds waiting and burning).
Result result_of(session::BurnReport::Result result) {
  using R = session::BurnReport::Result;
  switch (result) {
    case R::burned: return Result::burned;
    case R::refused: return Result::refused;
    case R::verify_failed: return Result::verify_failed;
    case R::failed: return Result::failed;
    case R::held: return Result::held;
    case R::timeout: return Result::timeout;
    case R::cut_off: return Result::cut_off;
    case R::stopped: return Result::stopped;
  }
  return Result::failed;
}

// One emulator's burn. The worker thread writes; the progress display reads result and
// percent (atomics); everything else is read after the worker has been joined.
struct Burn {
  usb::DeviceInfo info;
  std::shared_ptr<usb::DeviceBus> origin;
  std::string name;
  std::atomic<Result> result{Result::waiting};
  std::atomic<int> percent{0};
  std::string reason;       // one line in the chosen language
  std::string reason_code;  // programming/reasons.h
  int time_ms = 0;
  std::string started_utc;  // when its connection began, for its record
  std::vector<std::string> log;
};

// Connects, waits for the chip's answer to the connection, burns through the burn service, and
// tells what happened.
void burn_one(Burn& burn, const programming::BurnJob& job, const programming::Timing& timing, session::ChipMemory& memory) {
  const auto started = std::chrono::steady_clock::now();
  burn.started_utc = platform::utc_timestamp();
  session::EmulatorSession emulator(burn.origin, burn.info, memory, timing);
  // A reason line left empty is the emulator's own answer, its last log line without its time.
  auto finish = [&](const session::BurnReport& report) {
    burn.time_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    burn.log = cli::log_lines(emulator.log().text());
    burn.reason = report.line;
    if (burn.reason.empty() && !burn.log.empty()) burn.reason = programming::without_elapsed(burn.log.back());
    burn.reason_code = report.code;
    burn.result = result_of(report.result);
  };
  if (const session::Connection connection = emulator.connect(); connection != session::Connection::ready)
    return finish(session::report_of(connection, emulator.connect_code()));

  session::BurnRequest request;
  request.job = job;
  request.stop = stop_requested;
  request.progress = [&](int percent) { burn.percent = percent; };
  if (!stop_requested()) burn.result = Result::burning;
  finish(session::report_of(session::burn(emulator, std::move(request))));
}

int exit_status(const std::vector<std::unique_ptr<Burn>>& burns) {
  bool timed_out = false;
  for (const auto& b : burns) {
    if (b->result == Result::timeout) timed_out = true;
    else if (b->result != Result::burned) return cli::EXIT_DEVICE;
  }
  return timed_out ? cli::EXIT_TIMEOUT : cli::EXIT_OK;
}

std::string burn_line(const Burn& b, const programming::BurnJob& job, size_t width) {
  char text[160];
  std::snprintf(text, sizeof text, i18n::tr(BURN_LINE), int(width), b.name.c_str(),
                result_name(b.result), programming::mode_name(job.otp_size), job.position(), job.cksum, b.time_ms);
  std::string line = text;
  if (b.result != Result::burned && !b.reason.empty()) line += "  " + b.reason;
  return line;
}

std::string progress_line(const Burn& b, size_t width) {
  char text[96];
  const int percent = b.percent;
  const int filled = percent / 5;
  std::snprintf(text, sizeof text, "%-*s %-13s [%.*s%*s] %3d%%", int(width), b.name.c_str(), result_name(b.result), filled,
                "####################", 20 - filled, "", percent);
  return text;
}

struct Counts {
  size_t burned = 0, held = 0, failed = 0;
};

Counts count(const std::vector<std::unique_ptr<Burn>>& burns) {
  Counts c;
  for (const auto& b : burns) {
    if (b->result == Result::burned) ++c.burned;
    else if (b->result == Result::held) ++c.held;
    else ++c.failed;
  }
  return c;
}

nlohmann::ordered_json summary_json(const std::vector<std::unique_ptr<Burn>>& burns) {
  const Counts c = count(burns);
  return {{"emulators", burns.size()}, {"burned", c.burned}, {"failed", c.failed}, {"held", c.held}};
}

nlohmann::ordered_json file_json(const Options& o, const programming::BurnJob& job) {
  return {{"schema", 1},
          {"tool", TOOL},
          {"file", o.file},
          {"mode", programming::mode_name(job.otp_size)},
          {"position", job.position()},
          {"otp_size", job.otp_size},
          {"burn_offset", job.burn_offset},
          {"cksum", job.cksum}};
}

void print_json(const Options& o, const programming::BurnJob& job, const std::vector<std::unique_ptr<Burn>>& burns, int status) {
  nlohmann::ordered_json out = file_json(o, job);
  nlohmann::ordered_json emulators = nlohmann::ordered_json::array();
  for (const auto& b : burns) {
    const bool burned = b->result == Result::burned;
    emulators.push_back({{"name", b->name},
                         {"path", device_path(b->info)},
                         {"result", result_name(b->result)},
                         {"time_ms", b->time_ms},
                         {"reason", burned ? "" : b->reason},
                         {"reason_code", burned ? "" : b->reason_code},
                         {"log", b->log}});
  }
  out["emulators"] = std::move(emulators);
  out["summary"] = summary_json(burns);
  out["exit_status"] = status;
  cli::print_json(out);
}

// A run that ends before any burn: the line on stderr, and with --json one object that says it.
int end_early(const Options& o, int status, const std::string& line, const char* reason) {
  if (o.json) {
    nlohmann::ordered_json out = {{"schema", 1}, {"tool", TOOL}, {"file", o.file}};
    out["error"] = line;
    out["reason_code"] = reason;
    out["emulators"] = nlohmann::ordered_json::array();
    out["summary"] = {{"emulators", 0}, {"burned", 0}, {"failed", 0}, {"held", 0}};
    out["exit_status"] = status;
    cli::print_json(out);
  }
  std::fprintf(stderr, "vuv-burn: %s\n", line.c_str());
  return status;
}

// One record per emulator's burn, outside any job. False, said on stderr, when one was not kept.
bool keep_records(records::Store& store, const std::string& file, const programming::BurnJob& job,
                  const std::vector<std::unique_ptr<Burn>>& burns) {
  const std::string sha256 = burn_tool::file_sha256(file);
  bool kept = true;
  for (const auto& b : burns) {
    records::Record r;
    r.time = b->started_utc;
    r.emulator = b->name;
    r.file_sha256 = sha256;
    r.cksum = job.cksum;
    r.mode = programming::mode_name(job.otp_size);
    r.position = job.position();
    r.outcome = result_name(b->result);
    r.reason_code = b->reason_code;
    r.duration_ms = b->time_ms;
    if (const records::Status s = store.add(r); !s) {
      std::fprintf(stderr, "vuv-burn: %s: the record of %s was not kept: %s\n", store.path().c_str(), b->name.c_str(),
                   s.error.c_str());
      kept = false;
    }
  }
  return kept;
}

int burn_main(int argc, char** argv) {
  // Reasons and log lines in the user's language, as vuv shows them.
  i18n::set_language(i18n::system_language());
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--make-job") return burn_tool::make_job_main(argc, argv);
  Options o;
  if (const int status = parse(argc, argv, o); status >= 0) return status;
  const bool quiet = o.verbosity == Verbosity::quiet;
  if (!o.export_format.empty()) return burn_tool::export_records(o.records, o.export_format);
  const bool job_run = !o.job.job_path.empty();

  programming::BurnJob job;
  if (!o.list && !job_run) {
    const Fault fault = load_job(o.file, job);
    if (!fault.line.empty()) {
      const int status = end_early(o, cli::EXIT_INPUT, fault.line, fault.reason.c_str());
      if (!quiet) std::fprintf(stderr, "vuv-burn: %s\n", i18n::tr(NOTHING_BURNED));
      return status;
    }
  }

  // The emulators as vuv finds them: hidraw devices and vuv-emu sockets.
  usb::UsbEnvironment env = usb::make_usb_environment(true, usb::emulator_socket_dir(), [&](const std::string& line) {
    if (quiet) return;
    std::fprintf(stderr, "vuv-burn: %s\n", line.c_str());
    std::fflush(stderr);  // before the lines on stdout, which a console stream holds back
  });
  const std::vector<usb::DeviceInfo> virtual_devices = env.virtual_bus->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID);
  auto hid_bus = std::make_shared<usb::HidBus>();
  std::vector<std::unique_ptr<Burn>> burns;
  for (const usb::DeviceInfo& info : env.bus->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID)) {
    if (!o.devices.empty() && std::none_of(o.devices.begin(), o.devices.end(), [&](const std::string& n) { return named(info, n); }))
      continue;
    auto burn = std::make_unique<Burn>();
    burn->info = info;
    burn->name = usb::emulator_name(info);
    const bool is_virtual = std::any_of(virtual_devices.begin(), virtual_devices.end(),
                                        [&](const usb::DeviceInfo& d) { return d.path == info.path; });
    burn->origin = is_virtual ? std::shared_ptr<usb::DeviceBus>(env.virtual_bus) : std::shared_ptr<usb::DeviceBus>(hid_bus);
    burns.push_back(std::move(burn));
  }
  for (const std::string& name : o.devices)
    if (std::none_of(burns.begin(), burns.end(), [&](const auto& b) { return named(b->info, name); })) {
      char line[512];
      std::snprintf(line, sizeof line, i18n::tr(NO_EMULATOR_NAMED), name.c_str());
      return end_early(o, cli::EXIT_DEVICE, line, programming::REASON_NO_EMULATOR);
    }
  if (o.list) {
    if (o.json) {
      nlohmann::ordered_json emulators = nlohmann::ordered_json::array();
      for (const auto& b : burns) emulators.push_back({{"name", b->name}, {"path", device_path(b->info)}, {"held", b->info.held}});
      cli::print_json({{"schema", 1}, {"tool", TOOL}, {"emulators", emulators}});
      return cli::EXIT_OK;
    }
    for (const auto& b : burns) std::printf("%s %s%s\n", b->name.c_str(), device_path(b->info).c_str(), b->info.held ? " (held)" : "");
    if (burns.empty()) std::printf("no emulator found\n");
    return cli::EXIT_OK;
  }
  if (job_run) {
    std::vector<burn_tool::Emulator> emulators;
    for (const auto& b : burns) emulators.push_back({b->info, b->origin, b->name});
    catch_stop_signals();
    return burn_tool::run_job(o.job, emulators, stop_requested);
  }
  if (burns.empty()) return end_early(o, cli::EXIT_DEVICE, i18n::tr(NO_EMULATOR), programming::REASON_NO_EMULATOR);
  if (!quiet && !o.json)
    std::printf(i18n::tr(burns.size() == 1 ? HEADER_ONE : HEADER_MANY), o.file.c_str(), programming::mode_name(job.otp_size),
                job.position(), job.cksum, burns.size());
  // A person at a terminal confirms with --yes; a script's FILE argument is its request.
  if (cli::is_terminal(stdin) && !o.yes) {
    for (const auto& b : burns) std::fprintf(stderr, i18n::tr(WOULD_BURN), b->name.c_str());
    std::fputs(i18n::tr(NEEDS_YES), stderr);
    return cli::EXIT_USAGE;
  }
  // A store that cannot keep the records refuses the run before anything is burned.
  std::unique_ptr<records::Store> store;
  if (!o.records.empty()) {
    records::Store::Opened opened = records::Store::open(o.records);
    if (!opened.store) return end_early(o, cli::EXIT_INPUT, opened.error, "record_store");
    store = std::move(opened.store);
  }
  std::fflush(stdout);
  catch_stop_signals();

  const programming::Timing timing;  // the window's pauses and time-outs
  // What the run learns of each emulator's chip; each worker touches only its own.
  session::ChipMemories memories;
  for (auto& b : burns) memories.of(b->name);
  std::vector<std::thread> workers;
  for (auto& b : burns)
    workers.emplace_back([&b, &job, &timing, &memory = memories.of(b->name)] {
      // A fault in one emulator's burn is that emulator's failure, not the end of the others.
      try {
        burn_one(*b, job, timing, memory);
      } catch (const std::exception& e) {
        b->reason = e.what();
        b->reason_code = programming::REASON_FAULT;
        b->result = Result::failed;
      } catch (...) {
        b->reason = "an unexpected fault";
        b->reason_code = programming::REASON_FAULT;
        b->result = Result::failed;
      }
    });

  // One progress line per emulator, redrawn in place, only on a terminal.
  size_t width = 4;
  for (const auto& b : burns) width = std::max(width, b->name.size());
  const bool progress = !quiet && !o.json && cli::is_terminal(stderr) && cli::cursor_escapes(stderr);
  auto all_done = [&] {
    return std::all_of(burns.begin(), burns.end(), [](const auto& b) {
      const Result r = b->result;
      return r != Result::waiting && r != Result::burning;
    });
  };
  if (progress) {
    progress_drawn = true;
    bool acknowledged = false;
    for (bool first = true;; first = false) {
      const bool done = all_done();
      std::string frame = first ? "" : "\033[" + std::to_string(burns.size()) + "A";
      // A stop is said once, above the lines the frame redraws, which move down one.
      if (stop_requested() && !acknowledged) {
        acknowledged = true;
        frame += "\r\033[K" + std::string(STOPPING) + "\n";
      }
      for (const auto& b : burns) frame += "\r\033[K" + progress_line(*b, width) + "\n";
      std::fputs(frame.c_str(), stderr);
      std::fflush(stderr);
      if (done) break;
      std::this_thread::sleep_for(200ms);
    }
  }
  for (std::thread& t : workers) t.join();

  int status = exit_status(burns);
  if (store && !keep_records(*store, o.file, job, burns)) status = cli::EXIT_FAULT;
  if (o.json) {
    print_json(o, job, burns, status);
    return status;
  }
  for (const auto& b : burns) {
    // -q keeps the errors: an emulator that did not burn.
    if (!quiet) std::printf("%s\n", burn_line(*b, job, width).c_str());
    else if (b->result != Result::burned) std::fprintf(stderr, "vuv-burn: %s\n", burn_line(*b, job, width).c_str());
    if (o.verbosity == Verbosity::verbose)
      for (const std::string& line : b->log) std::printf("  %s\n", line.c_str());
  }
  const Counts c = count(burns);
  if (!quiet)
    std::printf(i18n::tr(burns.size() == 1 ? SUMMARY_ONE : SUMMARY_MANY), burns.size(), c.burned, c.failed, c.held);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return cli::run_main(TOOL, argc, argv, burn_main); }
