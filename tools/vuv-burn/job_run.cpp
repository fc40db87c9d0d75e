/*
 * Writes production job files, runs a job on the connected emulators and exports a record store.
 * make_job_main turns the command line into job settings, loads the HEX file and has the job
 * written. run_job first passes a row of checks (log file, job, confirmation, record store,
 * emulators), and a failed one ends the run before any worker starts. It then gives each emulator
 * a thread, whose events reach the shared log and the shared chip list, each under its own mutex.
 * Once the threads are joined, the chip list decides the exit status and the record store supplies
 * the counters.
 */
#include "job_run.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "image/program_image.h"
#include "log/log_pane.h"
#include "line/emulator_run.h"
#include "line/job_line.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "production/password.h"
#include "programming/transfers.h"
#include "records/export.h"

namespace burn_tool {
namespace {

// These texts are the keys i18n::tr looks up, and at the same time printf formats. A translation
// has to keep the same %s conversions in the same order, since printed() passes its arguments by
// position.
constexpr const char* CONFIRM_NEEDED =
    "作业%s的校验和为%s: 确认后才烧录第一片，请用--confirm给出它的最后四位";
constexpr const char* CONFIRM_WRONG = "作业%s的校验和为%s，--confirm %s不是它的最后四位，未烧录";
constexpr const char* SERIAL_NEEDS_STORE = "作业%s有序列号却没有记录库(records)，序列号无处预留，未烧录";
// Has a %lld for the reservation's index, so it cannot go through printed(), which passes strings
// only; run_job formats it itself with job, index, station, emulator and time, in that order.
constexpr const char* RESERVATION_RECOVERED =
    "作业%s的序列号#%lld(工位%s，仿真器%s，%s预留)在上次运行中未结束，已作废，不再使用";

// Passes three strings whatever the format uses: CONFIRM_NEEDED reads two and leaves the third,
// which printf permits. A format with more than three %s would read arguments that are not there.
// The result is cut at 1023 bytes.
std::string printed(const char* format, const std::string& a, const std::string& b = {}, const std::string& c = {}) {
  char text[1024];
  std::snprintf(text, sizeof text, i18n::tr(format), a.c_str(), b.c_str(), c.c_str());
  return text;
}

// The run's lines: on standard output (or standard error for warnings) and in the log file,
// one writer at a time, each with its time.
class Lines {
public:
  // Keeps a reference to the options, so they must outlive this object. Append mode leaves the
  // lines of earlier runs in the log file, and binary mode writes line ends unchanged.
  Lines(const JobOptions& o) : o_(o) {
    if (!o.log_file.empty()) log_.open(platform::native_path(o.log_file), std::ios::app | std::ios::binary);
  }
  // True as well when no log file was asked for, so that the caller refuses the run only for a
  // file that was named and did not open.
  bool log_open() const { return o_.log_file.empty() || log_.is_open(); }
  // Called from several worker threads at once; the mutex keeps the console line and its copy in
  // the log together.
  void say(const std::string& text, bool warning = false) {
    const std::string line = platform::utc_timestamp() + " " + text;
    std::lock_guard lock(mutex_);
    // With --json, standard output belongs to the JSON object, and with -q nothing but errors is
    // shown. In both cases an ordinary line goes to the log file only, while a warning still
    // reaches standard error, there without its time.
    if (!o_.json && o_.verbosity != cli::Verbosity::quiet) {
      std::fprintf(warning ? stderr : stdout, "%s\n", line.c_str());
      std::fflush(warning ? stderr : stdout);
    } else if (warning) {
      std::fprintf(stderr, "vuv-burn: %s\n", text.c_str());
    }
    // Independent of verbosity and --json. The flush after each line leaves the log complete up to
    // the last line if the process ends abruptly.
    if (log_.is_open()) {
      log_ << line << "\n";
      log_.flush();
    }
  }

private:
  const JobOptions& o_;
  std::ofstream log_;
  std::mutex mutex_;
};

struct Chip {
  std::string emulator;
  session::ChipResult result;
};

// The fixed-size buffer takes only the leading columns; serial, reason and record error are
// appended to the string afterwards, so their length is not limited by it. The reason is left out
// for a burned chip, and a missing record is mentioned only when there is an error text for it.
std::string chip_line(const Chip& c) {
  const session::AttemptRecord& r = c.result.record;
  char text[256];
  std::snprintf(text, sizeof text, "%s %-13s %s position %d  CKSUM 0x%04x  %6lld ms", c.emulator.c_str(), r.result.c_str(),
                programming::mode_name(r.otp_size), r.position, r.cksum, static_cast<long long>(r.duration_ms));
  std::string line = text;
  if (!r.serial.empty()) line += "  serial " + r.serial;
  if (!c.result.report.line.empty() && r.result != "burned") line += "  " + c.result.report.line;
  if (!c.result.recorded && !c.result.record_error.empty()) line += "  (not recorded: " + c.result.record_error + ")";
  return line;
}

nlohmann::ordered_json chip_json(const Chip& c) {
  const session::AttemptRecord& r = c.result.record;
  nlohmann::ordered_json j;
  j["time"] = r.time_utc;
  j["emulator"] = c.emulator;
  j["result"] = r.result;
  j["reason_code"] = r.reason_code;
  j["reason"] = c.result.report.line;
  j["serial"] = r.serial;
  j["mode"] = programming::mode_name(r.otp_size);
  j["position"] = r.position;
  j["cksum"] = r.cksum;
  j["duration_ms"] = r.duration_ms;
  j["recorded"] = c.result.recorded;
  return j;
}

// Serves both groupings: a counter without a job or without an emulator leaves out those keys
// instead of giving them empty values.
nlohmann::ordered_json counters_json(const records::Counters& c) {
  nlohmann::ordered_json j;
  if (!c.job.empty()) j["job"] = c.job;
  if (!c.emulator.empty()) {
    j["station"] = c.station;
    j["emulator"] = c.emulator;
  }
  j["attempts"] = c.attempts;
  j["burned"] = c.burned;
  j["failed"] = c.failed;
  j["yield"] = c.yield();
  return j;
}

// Labels the line with the emulator if there is one, else with the job. The yield is a fraction:
// 0.975 is printed as 97.5 %. The temporary "job ..." string lives until the snprintf call has
// ended, so its c_str() is valid there.
std::string counters_line(const records::Counters& c) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: %lld attempts, %lld burned, yield %.1f %%",
                c.emulator.empty() ? ("job " + c.job).c_str() : c.emulator.c_str(), static_cast<long long>(c.attempts),
                static_cast<long long>(c.burned), 100.0 * c.yield());
  std::string line = text;
  for (const auto& [reason, n] : c.failed) line += ", " + reason + " " + std::to_string(n);
  return line;
}

}  // namespace

// Reads the whole file into memory, in binary so that the hash covers the bytes as stored. An
// empty result means the file did not open; an empty file still goes through the hash.
std::string file_sha256(const std::string& path) {
  std::ifstream in(platform::native_path(path), std::ios::binary);
  if (!in) return {};
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return production::sha256_hex(bytes);
}

namespace {

bool parse_number(std::string_view text, uint64_t& out) {
  // Nineteen digits at most, which makes the sum below unable to overflow: 9999999999999999999 is
  // still under 2^64, about 1.84e19. Leading zeros count towards the nineteen.
  if (text.empty() || text.size() > 19) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
  }
  // Set only on success, so a caller's default survives a rejected text.
  out = n;
  return true;
}

// A program word address, decimal or 0x hexadecimal.
bool parse_address(std::string_view text, uint16_t& out) {
  unsigned long value = 0;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  // The base is chosen here, not by strtoul, so a leading zero does not mean octal: "010" is 10
  // and "0x10" is 16.
  value = std::strtoul(s.c_str(), &end, s.starts_with("0x") || s.starts_with("0X") ? 16 : 10);
  // *end catches trailing characters ("12z") and text without a number; "0x" alone stops at the x.
  // A negative number wraps to a huge value and fails the range check.
  if (s.empty() || *end != '\0' || errno != 0 || value > 0x1FFF) return false;
  out = uint16_t(value);
  return true;
}

}  // namespace

// Parses its own options, because main hands over the whole command line as soon as it finds
// --make-job in it.
int make_job_main(int argc, char** argv) {
  constexpr const char* TOOL = "vuv-burn";
  std::string job_path, hex_path;
  bool password_stdin = false;
  production::JobSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the value, whatever it looks like, and moves i past it. A missing
    // or empty one gives false and leaves i where it was.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--make-job") {
      if (!value(job_path)) return cli::usage_error(TOOL, "--make-job needs the job file to write");
    } else if (arg == "--station") {
      if (!value(settings.station)) return cli::usage_error(TOOL, "--station needs a name");
    } else if (arg == "--records") {
      if (!value(settings.records)) return cli::usage_error(TOOL, "--records needs a store");
    } else if (arg == "--limit") {
      uint64_t n = 0;
      if (!value(v) || !parse_number(v, n) || n == 0) return cli::usage_error(TOOL, "--limit needs a number of chips from 1");
      settings.limit = n;
    } else if (arg == "--serial-counter") {
      // START or START:STEP
      if (!value(v)) return cli::usage_error(TOOL, "--serial-counter needs START or START:STEP");
      const size_t colon = v.find(':');
      uint64_t start = 0, step = 1;
      // Without a colon, substr(0, npos) is the whole text and step stays 1; "1000:5" gives start
      // 1000, step 5. The npos test has to come first, since npos + 1 wraps to 0 and would parse
      // START again as STEP.
      if (!parse_number(std::string_view(v).substr(0, colon), start) ||
          (colon != std::string::npos && (!parse_number(std::string_view(v).substr(colon + 1), step) || step == 0)))
        return cli::usage_error(TOOL, "--serial-counter needs START or START:STEP (numbers, STEP from 1)");
      // Counter and list both set the source, so the later of the two options on the command line
      // decides.
      settings.serial.source = production::SerialSource::counter;
      settings.serial.start = start;
      settings.serial.step = step;
    } else if (arg == "--serial-list") {
      if (!value(settings.serial.list_path)) return cli::usage_error(TOOL, "--serial-list needs a file");
      settings.serial.source = production::SerialSource::list;
    } else if (arg == "--serial-format") {
      if (!value(v)) return cli::usage_error(TOOL, "--serial-format needs decimal, hexadecimal or bcd");
      if (v == "decimal") settings.serial.format = production::SerialFormat::decimal;
      else if (v == "hexadecimal") settings.serial.format = production::SerialFormat::hexadecimal;
      else if (v == "bcd") settings.serial.format = production::SerialFormat::bcd;
      else return cli::usage_error(TOOL, "--serial-format needs decimal, hexadecimal or bcd");
    } else if (arg == "--serial-width") {
      uint64_t n = 0;
      if (!value(v) || !parse_number(v, n) || n == 0 || n > 19) return cli::usage_error(TOOL, "--serial-width needs 1 to 19 digits");
      settings.serial.width = unsigned(n);
    } else if (arg == "--serial-encoding") {
      if (!value(v) || (v != "raw" && v != "retlw")) return cli::usage_error(TOOL, "--serial-encoding needs raw or retlw");
      settings.serial.encoding = v == "raw" ? production::SerialEncoding::raw : production::SerialEncoding::retlw;
    } else if (arg == "--serial-order") {
      if (!value(v) || (v != "big" && v != "little")) return cli::usage_error(TOOL, "--serial-order needs big or little");
      settings.serial.order = v == "big" ? production::ByteOrder::big : production::ByteOrder::little;
    } else if (arg == "--serial-words") {
      if (!value(v)) return cli::usage_error(TOOL, "--serial-words needs word addresses, e.g. 0x10,0x11,0x12");
      // A repeated --serial-words replaces the earlier list instead of adding to it.
      settings.serial.words.clear();
      // For "0x10,0x11" (9 characters) at goes 0, 5, 10 and the loop ends. The <= lets a trailing
      // comma through to one more round, where the empty address is refused. Without the min, a
      // last address would set at to npos + 1, which is 0, and start over.
      for (size_t at = 0; at <= v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        uint16_t address = 0;
        if (!parse_address(std::string_view(v).substr(at, comma - at), address))
          return cli::usage_error(TOOL, "--serial-words needs program word addresses (0 to 0x1FFF), e.g. 0x10,0x11,0x12");
        settings.serial.words.push_back(address);
        at = comma + 1;
      }
    } else if (arg == "--password-stdin") {
      password_stdin = true;
    } else if (arg.starts_with("-")) {
      return cli::usage_error(TOOL, "unknown option for --make-job: " + std::string(arg));
    } else if (!hex_path.empty()) {
      return cli::usage_error(TOOL, "--make-job takes one FILE");
    } else {
      hex_path = arg;
    }
  }
  if (hex_path.empty()) return cli::usage_error(TOOL, "--make-job needs the FILE the job burns");
  // Read only after all options have been accepted, so a usage error does not wait for input.
  if (password_stdin) {
    // One line; never echoed, never written anywhere but as its hash.
    if (!std::getline(std::cin, settings.password) || settings.password.empty())
      return cli::usage_error(TOOL, "--password-stdin: no password on standard input");
    // getline removes only the line feed; the carriage return of a CR LF line would otherwise
    // become part of the password and change its hash.
    if (!settings.password.empty() && settings.password.back() == '\r') settings.password.pop_back();
  }
  // Declared before the image that is built on it, so it is destroyed after it.
  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage loaded(*buffer);
  logging::TextLogPane pane;
  if (loaded.load(hex_path, pane) != image::LoadStatus::loaded) {
    std::fprintf(stderr, "vuv-burn: %s: the file does not load\n", hex_path.c_str());
    return cli::EXIT_INPUT;
  }
  const production::JobLoad job = production::write_job(job_path, hex_path, loaded, settings);
  if (!job.ok()) {
    std::fprintf(stderr, "vuv-burn: %s\n", job.error.c_str());
    return cli::EXIT_INPUT;
  }
  // The last four characters are what --confirm must give: a checksum ending in 3c4d is confirmed
  // with 3c4d. It needs at least four characters, as size() - 4 would wrap for fewer and substr
  // would throw.
  std::printf("%s: %s position %d, checksum %s (the operator confirms %s)\n", job_path.c_str(), job.job.mode.c_str(),
              job.job.position, job.job.checksum.c_str(), job.job.checksum.substr(job.job.checksum.size() - 4).c_str());
  return cli::EXIT_OK;
}

int export_records(const std::string& path, const std::string& format) {
  records::ExportFormat f;
  // The format is settled before the store is opened, so a wrong one leaves the store untouched.
  if (format == "csv") f = records::ExportFormat::csv;
  else if (format == "jsonl") f = records::ExportFormat::jsonl;
  else return cli::usage_error("vuv-burn", "--export takes csv or jsonl");
  records::Store::Opened opened = records::Store::open(path);
  if (!opened.store) {
    std::fprintf(stderr, "vuv-burn: %s\n", opened.error.c_str());
    return cli::EXIT_INPUT;
  }
  std::string error;
  // Records go straight to standard output, errors to standard error. An export that fails partway
  // may already have printed some records, so the exit status has to be checked.
  if (!records::export_records(*opened.store, f, std::cout, &error)) {
    std::fprintf(stderr, "vuv-burn: %s\n", error.c_str());
    return cli::EXIT_INPUT;
  }
  std::cout.flush();
  return cli::EXIT_OK;
}

int run_job(const JobOptions& o, const std::vector<Emulator>& emulators, const std::function<bool()>& stop) {
  Lines lines(o);
  // Ends a run before its first chip. With --json the reason goes out twice, as an object on
  // standard output and as a line on standard error. It returns the status so that a check can be
  // written as one return statement.
  auto refuse = [&](int status, const std::string& line, const char* code) {
    if (o.json) {
      nlohmann::ordered_json j;
      j["schema"] = 1;
      j["tool"] = "vuv-burn";
      j["result"] = "refused";
      j["exit_status"] = status;
      j["reason_code"] = code;
      j["error"] = line;
      std::printf("%s\n", j.dump().c_str());
    }
    std::fprintf(stderr, "vuv-burn: %s\n", line.c_str());
    return status;
  };
  // Comes first, so that every later line, the recovered reservations included, can reach the log.
  if (!lines.log_open()) return refuse(cli::EXIT_INPUT, "cannot open the log file " + o.log_file, "log_file");

  line::JobRun run;
  {
    production::JobLoad loaded = production::load_job(o.job_path);
    if (!loaded.ok()) return refuse(cli::EXIT_INPUT, loaded.error, "job_refused");
    run.job = std::move(loaded.job);
  }
  run.name = line::job_name(o.job_path);
  // The operator confirms the job before its first chip: its checksum's last four digits.
  if (o.confirm.empty())
    return refuse(cli::EXIT_USAGE, printed(CONFIRM_NEEDED, o.job_path, run.job.checksum), "job_not_confirmed");
  if (!production::confirms_checksum(run.job, o.confirm))
    return refuse(cli::EXIT_USAGE, printed(CONFIRM_WRONG, o.job_path, run.job.checksum, o.confirm), "job_not_confirmed");
  // Empty when the job names no store; opening, recovery and counters are then all skipped.
  run.store_path = run.job.records_file;
  if (run.job.serial.source != production::SerialSource::none && run.store_path.empty())
    return refuse(cli::EXIT_INPUT, printed(SERIAL_NEEDS_STORE, o.job_path), "no_record_store");
  if (emulators.empty()) return refuse(cli::EXIT_DEVICE, i18n::tr("没有找到仿真器，未烧录"), "no_emulator");

  // What a process that ended during a burn left reserved is spent, and said, before any chip.
  std::vector<records::Reservation> recovered;
  // The opened store goes out of scope with this block, before the workers start; only the
  // recovered list is kept, for the JSON object.
  if (!run.store_path.empty()) {
    records::Store::Opened opened = records::Store::open(run.store_path);
    if (!opened.store) return refuse(cli::EXIT_INPUT, opened.error, "record_store");
    recovered = opened.recovered;
    for (const records::Reservation& r : recovered) {
      char line[1024];
      std::snprintf(line, sizeof line, i18n::tr(RESERVATION_RECOVERED), r.job.c_str(), static_cast<long long>(r.index),
                    r.station.c_str(), r.emulator.c_str(), r.reserved_at.c_str());
      // Sent as a warning, so the operator sees a lost serial number even with -q or --json.
      lines.say(line, true);
    }
  }
  lines.say("job " + o.job_path + " (" + run.name + ", checksum " + run.job.checksum + "): " + run.job.mode + " position " +
            std::to_string(run.job.position) + ", " + std::to_string(emulators.size()) + " emulator" +
            (emulators.size() == 1 ? "" : "s"));

  const programming::Timing timing;
  session::ChipMemories memories;
  // Called for every emulator while no thread runs yet; the calls below are made while earlier
  // workers already use their own memories.
  for (const Emulator& e : emulators) memories.of(e.name);
  std::mutex chips_mutex;
  std::vector<Chip> chips;
  std::atomic<bool> limit_reached{false};
  std::vector<std::thread> workers;
  for (const Emulator& e : emulators) {
    // The memory is looked up by this thread when the lambda is made, not by the worker.
    // Everything else is captured by reference, which holds because the threads are joined before
    // these locals go away.
    workers.emplace_back([&, &e = e, &memory = memories.of(e.name)] {
      line::EmulatorEvents events;
      events.say = [&](const std::string& text, bool warning) { lines.say(text, warning); };
      events.chip = [&](const session::ChipResult& result) {
        Chip chip{e.name, result};
        lines.say(chip_line(chip));
        // Taken after say() has released its own mutex, so the two locks are never held together.
        std::lock_guard lock(chips_mutex);
        chips.push_back(chip);
      };
      if (line::run_emulator(run, e, memory, timing, o.repeat, stop, events) == line::EmulatorEnd::limit)
        limit_reached = true;
    });
  }
  // From here on chips and limit_reached are read without the lock, which is valid only because no
  // worker is left.
  for (std::thread& t : workers) t.join();

  // The counters come from the records, so that they include earlier runs of the job.
  std::vector<records::Counters> by_emulator, by_job;
  if (!run.store_path.empty()) {
    records::Store::Opened opened = records::Store::open(run.store_path);
    // A store that does not open at this point leaves the counters empty and does not alter the
    // exit status.
    if (opened.store) {
      by_emulator = opened.store->counters(records::By::emulator, run.name);
      by_job = opened.store->counters(records::By::job, run.name);
    }
  }
  // A job that had already reached its limit ends well without a chip.
  bool all_burned = !chips.empty() || limit_reached;
  // One chip that is not "burned" makes the status EXIT_DEVICE, even if the limit was reached:
  // burned, burned, verify_failed gives 4. No chip at all gives 0 after a reached limit, but 4
  // when the run was stopped first.
  for (const Chip& c : chips) all_burned = all_burned && c.result.record.result == "burned";
  const int status = all_burned ? cli::EXIT_OK : cli::EXIT_DEVICE;
  if (o.json) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["tool"] = "vuv-burn";
    j["job"] = {{"path", o.job_path}, {"name", run.name}, {"checksum", run.job.checksum}};
    j["exit_status"] = status;
    // Made an array explicitly, so that a run without chips prints [] and not null.
    j["chips"] = nlohmann::ordered_json::array();
    for (const Chip& c : chips) j["chips"].push_back(chip_json(c));
    j["counters"] = {{"emulators", nlohmann::ordered_json::array()}, {"job", nlohmann::ordered_json::array()}};
    for (const auto& c : by_emulator) j["counters"]["emulators"].push_back(counters_json(c));
    for (const auto& c : by_job) j["counters"]["job"].push_back(counters_json(c));
    j["recovered"] = nlohmann::ordered_json::array();
    for (const auto& r : recovered) j["recovered"].push_back({{"index", r.index}, {"emulator", r.emulator}, {"reserved_at", r.reserved_at}});
    std::printf("%s\n", j.dump().c_str());
    return status;
  }
  // Written through Lines, so the counters are in the log file even with -q. With --json they
  // appear in the object only, because that branch has already returned.
  for (const auto& c : by_emulator) lines.say(counters_line(c));
  for (const auto& c : by_job) lines.say(counters_line(c));
  return status;
}

}  // namespace burn_tool
