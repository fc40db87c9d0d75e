#include "adapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "client.h"
#include "coff_file.h"
#include "cod_file.h"
#include "emu_trace.h"
#include "i18n/i18n.h"
#include "pic14.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/tcp_sockets.h"
#include "process.h"
#include "source_map.h"

namespace dap {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double ANSWER_TIMEOUT_S = 3.0;
constexpr double BURN_TIMEOUT_S = 120.0;
// A run waits for its stop however long, in slices of this, so that a pause or the session's
// end is seen; once one is, VUV has this long after the halt to acknowledge the run.
constexpr double RUN_SLICE_S = 0.2;
constexpr double RUN_END_TIMEOUT_S = 2 * ANSWER_TIMEOUT_S;
constexpr double VUV_START_TIMEOUT_S = 20.0; // a started vuv says its port within this
// A started vuv that is told to end finishes a burn past its commit point first (each of its
// steps bounded by its own 10 s time-out).
constexpr double VUV_END_GRACE_S = 60.0;
constexpr int MAX_LINE_STEPS = 10000;        // a source step that never reaches a new line stops here
constexpr int INLINE_STEPS = 16;             // a step longer than this goes to the worker
// Four banks of 128 registers, so register addresses run from 0 to 0x1ff.
constexpr uint16_t DATA_BYTES = 512;
constexpr uint16_t STATUS = 0x03;

// Variable references: the fixed scopes and containers, then one per bank.
enum Ref : int { REF_CORE = 1, REF_SPECIAL = 2, REF_PROGRAM = 3, REF_STATUS = 4, REF_BANK0 = 10 };

constexpr const char* STEP_OUT_NO_CALLER = "stepOut: no caller on the stack (its top entry does not follow a CALL)";

// The index is the bit number in STATUS: C is bit 0, IRP is bit 7. Reading and setting a flag both
// depend on this order.
const char* const STATUS_FLAGS[] = {"C", "DC", "Z", "PD", "TO", "RP0", "RP1", "IRP"};

// A request the editor gave bad arguments for or that cannot be done: its message goes back
// in the error response.
struct Refusal {
  std::string message;
};

// digits is a minimum width, not a limit: hex(5) gives "0x05" and hex(0x1234) gives "0x1234".
// Callers that want bare digits cut the first two characters off.
std::string hex(unsigned value, int digits = 2) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// "0x1f", "31", "0b11111": a number the editor typed, within max. Without a prefix it is
// decimal, leading zeros and all: "010" is ten, as a user who types it means.
std::optional<unsigned long> number(const std::string& text, unsigned long max) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  unsigned long value = 0;
  try {
    const bool prefixed = text.size() > 2 && text[0] == '0';
    if (prefixed && (text[1] == 'b' || text[1] == 'B'))
      value = std::stoul(text.substr(2), &used, 2), used += 2;
    else if (prefixed && (text[1] == 'x' || text[1] == 'X'))
      value = std::stoul(text.substr(2), &used, 16), used += 2;
    else
      value = std::stoul(text, &used, 10);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (used != text.size() || text[0] == '-' || value > max) return std::nullopt;
  return value;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit digits, with '=' for digits that
// have no byte behind them. A single byte 0xff gives n = 0xff0000, digits 63 and 48, and so
// "/w==".
std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// Collects 6 bits per character and takes out a byte as soon as 8 are waiting. For "/w==", 63 and
// 48 make 12 bits, 0xff0; the top 8 give 0xff and the last 4 are dropped. Decoding ends at the
// first '='; any other foreign character, a blank included, gives nullopt.
std::optional<std::vector<uint8_t>> unbase64(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
          : c == '+' ? 62 : c == '/' ? 63 : c == '=' ? -2 : -1;
    if (v == -2) break;
    if (v < 0) return std::nullopt;
    // Bits already taken out stay above the waiting ones until they shift out of the word; the
    // cast to uint8_t below cuts them off.
    bits = bits << 6 | uint32_t(v);
    if ((count += 6) >= 8) {
      // count is now the number of low bits still waiting for the next character, which is also
      // how far the finished byte has to be shifted down.
      count -= 8;
      out.push_back(uint8_t(bits >> count));
    }
  }
  return out;
}

// Typed access to a request's arguments, refusing what is missing or of the wrong type.
struct Args {
  // Both members are borrowed from dispatch's request and command string, so an Args must not be
  // kept after the request has been handled.
  const json& args;
  const char* request;

  const json* find(const char* name) const {
    auto it = args.find(name);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  }
  std::optional<std::string> text(const char* name) const {
    const json* v = find(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw Refusal{std::string(request) + ": '" + name + "' must be a string"};
    return v->get<std::string>();
  }
  std::string required_text(const char* name) const {
    auto v = text(name);
    if (!v) throw Refusal{std::string(request) + ": '" + name + "' is missing"};
    return *v;
  }
  bool flag(const char* name, bool fallback) const {
    const json* v = find(name);
    if (!v) return fallback;
    if (!v->is_boolean()) throw Refusal{std::string(request) + ": '" + name + "' must be true or false"};
    return v->get<bool>();
  }
  long integer(const char* name, long fallback, long min, long max) const {
    const json* v = find(name);
    if (!v) return fallback;
    // Read as 64 bits: a long is 32 on Windows, where a larger number would wrap into range.
    if (!v->is_number_integer() || (v->is_number_unsigned() ? v->get<uint64_t>() > uint64_t(max)
                                                            : v->get<int64_t>() < min || v->get<int64_t>() > max))
      throw Refusal{std::string(request) + ": '" + name + "' must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max)};
    return long(v->get<int64_t>());
  }
  const json& array(const char* name) const {
    static const json empty = json::array();
    const json* v = find(name);
    if (!v) return empty;
    if (!v->is_array()) throw Refusal{std::string(request) + ": '" + name + "' must be an array"};
    return *v;
  }
};

// The options of vuv (vuv --help) that a launch may pass to the vuv it starts, whether each
// takes a value, and why the others are refused: the listener is vuv-dap's to choose (it
// connects to the port the started vuv says it has, on loopback), and its standard output
// carries that port.
struct VuvOption {
  const char* name;  // without the leading dashes
  bool value;        // a value, as the next argument or after '='
};
constexpr VuvOption VUV_OPTIONS[] = {
    {"virtual-emulator", false}, {"no-hid", false}, {"emu-trace", true}, {"log-file", true},
    {"lang", true},              {"trace", false},  {"listen", true},    {"platform", true},
};
constexpr const char* VUV_OPTIONS_TEXT =
    "--virtual-emulator[=SCENARIO], --no-hid, --emu-trace FILE, --log-file FILE, --lang zh|en, --trace, --listen "
    "with a loopback address, -platform NAME";

struct StartedVuv {
  std::vector<std::string> args;  // as given, checked
  std::string listen;             // the address it listens on
  bool virtual_emulator = false;
  bool no_hid = false;
  std::string emu_trace;  // --emu-trace's file: the virtual emulator's trace, which the session follows
  bool language_given = false;
};

// Reads vuvArgs as vuv reads its command line (--name, --name=value, -name), refusing what the
// started vuv may not be given.
StartedVuv check_vuv_args(const std::vector<std::string>& given, const std::string& request) {
  const auto refuse = [&](const std::string& why) { return Refusal{request + ": 'vuvArgs': " + why}; };
  StartedVuv vuv;
  for (size_t i = 0; i < given.size(); ++i) {
    const std::string& arg = given[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--")
      throw refuse("'" + arg + "' is not an option (the emulation file comes from 'program'); vuv-dap passes " +
                   VUV_OPTIONS_TEXT);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "port")
      throw refuse("'" + arg + "' is refused: give the launch's 'port' (vuv-dap connects to the port the vuv it starts says it has)");
    if (name == "log-stdout")
      throw refuse("'" + arg + "' is refused: vuv-dap reads the started vuv's standard output; use --log-file FILE");
    const VuvOption* option = nullptr;
    for (const VuvOption& o : VUV_OPTIONS)
      if (name == o.name) option = &o;
    if (!option) throw refuse("'" + arg + "' is not an option vuv-dap passes to vuv; it passes " + VUV_OPTIONS_TEXT);
    if (option->value && !value) {
      if (i + 1 >= given.size()) throw refuse("'" + arg + "' needs a value");
      value = given[++i];
    } else if (!option->value && value && name != "virtual-emulator") {
      throw refuse("'" + arg + "' takes no value");
    }
    if (name == "listen") {
      if (!platform::is_loopback_address(*value))
        throw refuse("'--listen " + *value +
                     "' is refused: the vuv vuv-dap starts listens on this computer's loopback only (127.0.0.1, ::1)");
      vuv.listen = *value;
    }
    if (name == "emu-trace") vuv.emu_trace = *value;
    vuv.virtual_emulator = vuv.virtual_emulator || name == "virtual-emulator";
    vuv.no_hid = vuv.no_hid || name == "no-hid";
    vuv.language_given = vuv.language_given || name == "lang";
    vuv.args.push_back("--" + name);
    if (value) {
      if (name == "virtual-emulator")
        vuv.args.back() += "=" + *value;
      else
        vuv.args.push_back(*value);
    }
  }
  return vuv;
}

// What a started vuv's exit status says (vuv's own codes).
std::string vuv_ended(int status, uint16_t port) {
  if (status == 1)
    return "it cannot listen for debuggers on port " + std::to_string(port) + " (exit status 1): another program holds the port";
  if (status == 2) return "it refused its command line (exit status 2)";
  if (status < 0) return "signal " + std::to_string(-status) + " ended it";
  return "it ended with exit status " + std::to_string(status);
}

}  // namespace

// A register declared with equ is a constant in the .cod: one in general-purpose RAM that an
// instruction of the program uses as its register operand is a register, shown and read as one
// (gpasm's own constants, named "__...", are not).
void mark_equ_registers(cod::CodFile& cod) {
  std::bitset<128> operands;
  for (uint32_t a = 0; a < cod::PROGRAM_END && a < cod.code.size(); ++a)
    if (cod.code[a])
      if (const auto f = pic14::file_operand(*cod.code[a])) operands.set(*f);
  for (cod::Symbol& s : cod.symbols)
    if (s.type == cod::SYM_CONSTANT && !s.name.starts_with("__") && s.value < DATA_BYTES && pic14::general_purpose(uint16_t(s.value)) &&
        operands.test(s.value % 128))
      s.type = cod::SYM_REGISTER;
}

struct Adapter::State {
  Output& out;
  // Guards seq and out: the editor's thread and the worker both send messages.
  std::mutex send_mutex;
  int seq = 1;
  // Set as the last act of end_session, after its response has gone out; Adapter::finished reports
  // it.
  std::atomic<bool> finished{false};

  // The target: one connection for every command; a second one only to halt a run the first
  // waits on (a halt acknowledges the run on its own connection).
  dbgcli::Session target;
  dbgcli::Session control;
  // Atomic because the worker clears it when the connection fails, while the editor's thread tests
  // it.
  std::atomic<bool> connected{false};
  // Kept after launch or attach, because halt_run opens the control connection to the same place
  // later.
  std::string host = "127.0.0.1";
  uint16_t port = 8000;
  ChildProcess vuv;

  // The virtual emulator's trace, when the started vuv writes one: the target's UART text goes
  // to the editor's console, and a stop its watchdog caused says so.
  std::optional<EmuTraceFollower> emu_trace;
  std::string own_trace;        // the trace file this session made for a rehearsal; removed at its end
  bool watchdog_reset = false;  // seen in the trace since the last stop

  std::optional<cod::CodFile> cod;
  SourceMap sources;  // the .cod's names as files here
  bool stop_on_entry = false;
  bool attached = false;  // the session attached to a target (not launched)
  bool client_progress = false;

  // Breakpoints: what the editor asked for, by kind; what the emulator holds for us.
  // The editor's thread changes these while the worker may read them (breaks_mutex).
  std::mutex breaks_mutex;
  std::map<std::string, std::set<uint16_t>> source_breaks;  // by the editor's path
  // Each request for one of these kinds replaces its whole set.
  std::set<uint16_t> function_breaks, instruction_breaks;
  // Changed after each acknowledged command, so a failure halfway through a sync leaves it
  // matching what was acknowledged. It belongs to the thread that has the target connection.
  std::set<uint16_t> held;
  std::atomic<bool> breaks_pending{false};  // changed while running; set before the next run
  // Every entry in a breakpoint response takes a new id, including one that could not be verified.
  int next_breakpoint_id = 1;

  // Execution: a worker runs one continue or step at a time and owns the target connection
  // while `running`; the editor's thread refuses what needs the target meanwhile.
  std::thread worker;  // started with the first job, kept for the next ones
  std::mutex jobs_mutex;
  std::condition_variable jobs_changed;
  // An int, because Step is declared further down in the class. Guarded by jobs_mutex.
  std::optional<int> job;  // a Step waiting for the worker
  bool quit = false;
  // Set by start before the job is visible and cleared by the worker before it reports the stop.
  // While it is true the target connection is the worker's.
  std::atomic<bool> running{false};
  // True while a run command waits for the target to stop, which is the time when a halt from the
  // other connection is needed.
  std::atomic<bool> in_run{false};
  // Ends a line step between two instructions and keeps run_to from starting a run. It is cleared
  // before each new step or job.
  std::atomic<bool> pause_requested{false};

  // Values read at the current stop, forgotten when the target moves or is written.
  std::optional<std::vector<uint8_t>> registers;
  // Also emptied by register writes, like its neighbours; see forget_values.
  std::optional<uint8_t> wreg;
  std::optional<uint16_t> pc_value;

  explicit State(Output& o) : out(o) {}

  // The end of the editor's input ends the session as a disconnect does, without an answer.
  ~State() {
    close_session(attached);
    {
      std::lock_guard lock(jobs_mutex);
      quit = true;
    }
    jobs_changed.notify_all();
    if (worker.joinable()) worker.join();
  }

  // --- messages ---

  void send(json message) { send_together({std::move(message)}); }
  void send_together(std::vector<json> messages) {
    std::lock_guard lock(send_mutex);
    for (json& m : messages) m["seq"] = seq++;
    out.send(messages);
  }
  // Called only for a message whose seq can be answered (Adapter::handle).
  static json response(const json& request, json body = json::object()) {
    return {{"type", "response"}, {"request_seq", request["seq"]}, {"success", true},
            {"command", command_of(request)}, {"body", std::move(body)}};
  }
  static std::string command_of(const json& request) {
    const auto it = request.find("command");
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  void respond(const json& request, json body = json::object()) { send(response(request, std::move(body))); }
  // A failed launch or attach is the editor's to show; the others (a hover on a word that names
  // nothing, say) are answers, not news.
  void refuse(const json& request, const std::string& message) {
    const std::string command = command_of(request);
    json error = {{"id", 1}, {"format", message}};
    if (command == "launch" || command == "attach") error["showUser"] = true;
    json answer = response(request, {{"error", std::move(error)}});
    answer["success"] = false;
    answer["message"] = message;
    send(std::move(answer));
  }
  static json event_message(const char* name, json body) {
    return {{"type", "event"}, {"event", name}, {"body", std::move(body)}};
  }
  void event(const char* name, json body = json::object()) { send(event_message(name, std::move(body))); }
  void output(const std::string& text, const char* category = "console") {
    event("output", {{"category", category}, {"output", text + "\n"}});
  }

  // --- the target ---

  dbgcli::Bytes ask(std::vector<std::string> words, double timeout_s = ANSWER_TIMEOUT_S) {
    return ask_on(target, words, timeout_s);
  }
  // acks: the acknowledgements the answer carries when not the command's usual one.
  dbgcli::Bytes ask_on(dbgcli::Session& session, const std::vector<std::string>& words, double timeout_s,
                       size_t acks = 0) {
    dbgcli::ParseResult parsed = dbgcli::parse_args(words);
    if (!parsed.ok || parsed.options.requests.size() != 1) throw Refusal{parsed.error};
    dbgcli::Request& request = parsed.options.requests[0];
    if (acks) request.acks = acks;
    dbgcli::Bytes answer;
    std::string error;
    if (!session.ask(request, timeout_s, answer, error)) throw Refusal{"VUV: " + error};
    answer.erase(answer.begin(), answer.begin() + long(request.acks * 4));
    return answer;
  }
  // What VUV did with the program write it has just acknowledged: the acknowledgement is the
  // same for a burn and for a program the emulator already held, so VUV is asked.
  std::string program_write_outcome() {
    std::string error;
    const std::optional<debug::AnswerStatus> status = target.answer_status(ANSWER_TIMEOUT_S, error);
    if (!status)
      return error.empty() ? "written (this VUV does not say whether it burned or kept the program)"
                           : "written; VUV did not say whether it burned: " + error;
    switch (status->kind) {
      case debug::AnswerKind::Burned: return "burned and verified";
      case debug::AnswerKind::Kept: return "kept, not burned: the emulator already holds this program";
      case debug::AnswerKind::BreakpointsOnly: return "kept, not burned: only breakpoints changed, set in the emulator";
      default: return "not burned: VUV acknowledged the write without burning it (see VUV's log)";
    }
  }
  void require_connected() const {
    if (!connected) throw Refusal{"not connected to VUV: launch or attach first"};
  }
  void forget_values() {
    registers.reset();
    wreg.reset();
    pc_value.reset();
  }
  const std::vector<uint8_t>& register_file() {
    if (!registers) registers = ask({"read", "sfr", "0", std::to_string(DATA_BYTES)});
    return *registers;
  }
  uint8_t w() {
    if (!wreg) wreg = ask({"read", "wreg"}).at(0);
    return *wreg;
  }
  uint16_t pc() {
    if (!pc_value) {
      const dbgcli::Bytes b = ask({"read", "pc"});
      pc_value = uint16_t(b.at(0) | b.at(1) << 8);
    }
    return *pc_value;
  }
  void write_register(uint16_t address, uint8_t value) {
    ask({"write", "sfr", std::to_string(address), hex(value).substr(2)});
    forget_values();
  }
  // The return addresses that follow a CALL in the program: the frames of the hardware stack
  // (eight circular levels with no depth, so an entry is a frame only when a CALL precedes it).
  std::vector<uint16_t> return_addresses() {
    const dbgcli::Bytes b = ask({"read", "stack"});
    std::vector<uint16_t> frames;
    for (size_t at = 0; at + 1 < b.size(); at += 2) {
      const uint16_t address = uint16_t(b[at] | b[at + 1] << 8);
      if (address == 0 || !call_at(uint16_t(address - 1))) break;
      frames.push_back(address);
    }
    return frames;
  }

  // Makes the emulator hold exactly the union of the editor's breakpoints (plus extra).
  void sync_breakpoints(std::optional<uint16_t> extra = std::nullopt) {
    breaks_pending = false;  // before reading: a change from now on is seen by the next sync
    std::set<uint16_t> wanted;
    {
      std::lock_guard lock(breaks_mutex);
      wanted = function_breaks;
      wanted.insert(instruction_breaks.begin(), instruction_breaks.end());
      for (const auto& [path, addresses] : source_breaks) wanted.insert(addresses.begin(), addresses.end());
    }
    if (extra) wanted.insert(*extra);
    for (uint16_t a : std::set<uint16_t>(held))
      if (!wanted.count(a)) {
        ask({"clear", std::to_string(a)});
        held.erase(a);
      }
    for (uint16_t a : wanted)
      if (!held.count(a)) {
        ask({"break", std::to_string(a)});
        held.insert(a);
      }
  }
  void breakpoints_changed() {
    if (running) {
      breaks_pending = true;  // the worker owns the connection: it sets them after this halt
      halt_run();
      return;
    }
    if (connected) sync_breakpoints();
  }

  // Halts the run the worker waits on, once per run: from the editor's thread (pause, the
  // session's end) or from the worker when it sees a pause asked for before its run began.
  void halt_run() {
    std::lock_guard lock(control_mutex);
    if (!in_run || halt_sent || !connected) return;
    halt_sent = true;
    std::string error;
    try {
      if (!control_open && control.open(host, port, ANSWER_TIMEOUT_S, error)) control_open = true;
      if (!control_open) throw Refusal{"VUV: " + error};
      ask_on(control, {"halt"}, ANSWER_TIMEOUT_S);
    } catch (const Refusal& r) {
      output("pause: " + r.message, "stderr");
    }
  }
  std::mutex control_mutex;  // the control connection, halt_sent and the start of a run
  bool control_open = false;
  bool halt_sent = false;

  // --- source ---

  json source_of(uint16_t address) const {
    const cod::Line* line = cod ? cod->line_at(address) : nullptr;
    return line ? source_of(*line) : json(nullptr);
  }
  json source_of(const cod::Line& line) const {
    const std::string path = sources.path(line.file);
    return {{"name", std::filesystem::path(path).filename().string()}, {"path", path}};
  }

  // The label at or below address, as a frame's name.
  std::string function_name(uint16_t address) const {
    if (cod) {
      const cod::Symbol* best = nullptr;
      for (const cod::Symbol& s : cod->symbols)
        if (s.type == cod::SYM_ADDRESS && s.value <= address && (!best || s.value > best->value)) best = &s;
      if (best) return best->name;
    }
    return hex(address, 4);
  }
  std::string register_name(uint16_t address) const {
    if (cod)
      for (const cod::Symbol& s : cod->symbols)
        if (s.type == cod::SYM_REGISTER && s.value == address) return s.name;
    return {};
  }
  pic14::Names names() const {
    return {[this](uint16_t a) {
              const cod::Symbol* s = cod ? cod->label_at(a) : nullptr;
              return s ? s->name : std::string();
            },
            [this](uint16_t a) { return register_name(a); }};
  }

  // --- execution (on the worker) ---

  enum class Step { Over, In, Out, Continue, Instruction };

  void step_instruction() {
    ask({"step"});
    forget_values();
  }
  // Runs until a breakpoint or until the target reaches stop_at (a temporary breakpoint). A
  // breakpoint the editor sets meanwhile halts the run, which goes on once it is set: VUV
  // keeps one set while the target runs for the next download only.
  void run_to(std::optional<uint16_t> stop_at) {
    for (bool leaving = true;; leaving = false) {
      sync_breakpoints(stop_at);
      if (held.count(pc())) {
        if (!leaving) break;  // halted for new breakpoints right on one of them
        // A run from a breakpoint's address stops there again at once: the first instruction
        // is stepped, as an IDE does, and the run does not stop where it starts, so the
        // address the step reaches is looked at here.
        step_instruction();
        if (held.count(pc())) break;
      }
      if (pause_requested) break;
      {
        std::lock_guard lock(control_mutex);
        halt_sent = false;
        in_run = true;
      }
      try {
        run_until_stopped();
      } catch (...) {
        in_run = false;
        throw;
      }
      in_run = false;
      forget_values();
      // VUV takes the target for running until a step or a halt, and keeps breakpoint changes
      // for the next download meanwhile: the halt makes them reach the emulator. This
      // connection sent the last run, so the halt is acknowledged twice.
      ask_on(target, {"halt"}, ANSWER_TIMEOUT_S, 2);
      if (!breaks_pending || pause_requested) break;
    }
    if (stop_at) sync_breakpoints();
  }
  // A run VUV did not end after the halt: its acknowledgement may still come, so the connection
  // cannot be used again.
  struct RunAbandoned {
    std::string message;
  };

  // Sends run and waits for its acknowledgement (the target's stop) in slices: as long as the
  // target runs, but within RUN_END_TIMEOUT_S once a pause or the session's end asked for a halt.
  void run_until_stopped() {
    dbgcli::ParseResult parsed = dbgcli::parse_args({"run"});
    dbgcli::Request run = parsed.options.requests.at(0);
    const size_t ack_bytes = run.acks * 4;
    run.acks = 0;  // sent now; the acknowledgement is read below
    dbgcli::Request rest = run;
    rest.bytes.clear();
    std::string error;
    dbgcli::Bytes got, part;
    if (!target.ask(run, ANSWER_TIMEOUT_S, part, error)) throw Refusal{"VUV: " + error};
    std::optional<Clock::time_point> deadline;
    while (got.size() < ack_bytes) {
      rest.block = ack_bytes - got.size();
      const bool whole = target.ask(rest, RUN_SLICE_S, part, error);
      got.insert(got.end(), part.begin(), part.end());
      take_target_news();
      if (whole) break;
      if (!target.timed_out()) throw Refusal{"VUV: " + error};
      if (!pause_requested && !breaks_pending) continue;
      if (!deadline) {
        halt_run();  // none sent yet when the pause or the change came before this run began
        deadline = Clock::now() + std::chrono::milliseconds(int(RUN_END_TIMEOUT_S * 1000));
      } else if (Clock::now() >= *deadline) {
        throw RunAbandoned{"VUV did not end the run within " + std::to_string(int(RUN_END_TIMEOUT_S)) +
                           " s of the halt: the connection to it is given up"};
      }
    }
    if (std::any_of(got.begin(), got.end(), [](uint8_t b) { return b != 0; }))
      throw Refusal{"VUV: run: answer does not begin with the acknowledgement"};
  }

  const cod::Line* line_at(uint16_t address) const { return cod ? cod->line_at(address) : nullptr; }
  bool call_at(uint16_t address) const { return cod && pic14::is_call(cod->word(address).value_or(0)); }

  // Where a source step started: it ends on another line, or back at this address.
  uint16_t step_start = 0;
  // A copy of the starting line, empty when the start has none; line_step then ends after one
  // instruction. resume sets it before the worker can start, and the worker continues the same
  // step with it.
  std::optional<cod::Line> step_from;

  // Steps toward the next source line (over CALLs for Over) from step_start: the stop reason,
  // or nullopt when it must go on, after `budget` instructions or at a CALL to run over that
  // may_run does not allow (a run belongs on the worker, where a pause can end it).
  std::optional<std::string> line_step(Step kind, int budget, bool may_run) {
    // The budget counts what this thread executes: one instruction, or a whole CALL that is run
    // over, uses up one.
    for (int i = 0; i < budget && !pause_requested; ++i) {
      const uint16_t before = pc();
      const bool over_call = kind == Step::Over && call_at(before);
      // Returns with the target still at the CALL, so that the worker can take the step up from
      // there.
      if (over_call && !may_run) return std::nullopt;
      if (over_call)
        run_to(uint16_t(before + 1));
      else
        step_instruction();
      const uint16_t now = pc();
      // A run over a CALL that ended elsewhere met a breakpoint inside the call.
      if (over_call && now != before + 1) return "breakpoint";
      // Being back at the start ends the step too: an instruction that jumps to itself would
      // otherwise use up the whole budget without reaching a new line.
      if (!step_from || now == step_start) return "step";
      const cod::Line* line = line_at(now);
      // Code without a line is stepped through. The file is compared as well, because the same
      // line number in an included file is a different line.
      if (line && (line->file != step_from->file || line->line != step_from->line)) return "step";
    }
    // On the worker a used-up budget ends the step where it stands. On the editor's thread it
    // gives nullopt, and the worker goes on with its larger budget.
    return may_run || pause_requested ? std::optional<std::string>("step") : std::nullopt;
  }

  // Returns the stop reason.
  std::string execute(Step kind) {
    if (breaks_pending) sync_breakpoints();
    switch (kind) {
      case Step::Continue:
        run_to(std::nullopt);
        return "breakpoint";
      case Step::Instruction:
        step_instruction();
        return "step";
      case Step::Out: {
        const std::vector<uint16_t> frames = return_addresses();
        if (frames.empty()) throw Refusal{STEP_OUT_NO_CALLER};
        run_to(frames[0]);
        return pc() == frames[0] ? "step" : "breakpoint";
      }
      case Step::Over:
      case Step::In:
        return line_step(kind, MAX_LINE_STEPS, true).value_or("step");
    }
    return "step";
  }

  void start(Step kind) {
    running = true;
    pause_requested = false;
    {
      std::lock_guard lock(jobs_mutex);
      job = int(kind);
    }
    jobs_changed.notify_all();
    if (!worker.joinable()) worker = std::thread([this] { work(); });
  }
  // Waits until the worker has reported its job's end.
  void wait_idle() {
    std::unique_lock lock(jobs_mutex);
    jobs_changed.wait(lock, [this] { return !running && !job; });
  }
  void work() {
    for (;;) {
      Step kind;
      {
        std::unique_lock lock(jobs_mutex);
        jobs_changed.wait(lock, [this] { return job || quit; });
        if (!job) return;
        kind = Step(*job);
        job.reset();
      }
      std::string reason;
      bool alive = true;
      try {
        reason = execute(kind);
        pc();  // read here, so that the editor's stack trace after the event costs no round trip
      } catch (const Refusal& r) {
        output(r.message, "stderr");
        reason = "exception";
        alive = target_alive();
      } catch (const RunAbandoned& a) {
        output(a.message, "stderr");
        connected = false;
        target.close();
        alive = false;
      }
      if (pause_requested) reason = "pause";
      take_target_news();
      json stopped = {{"reason", reason}, {"threadId", 1}, {"allThreadsStopped", true}};
      if (std::exchange(watchdog_reset, false)) {
        stopped["reason"] = "exception";
        stopped["description"] = "watchdog reset";
        stopped["text"] = "the watchdog timed out and reset the target: the program gave no CLRWDT in time";
      }
      {
        std::lock_guard lock(jobs_mutex);
        running = false;
      }
      jobs_changed.notify_all();
      if (alive)
        event("stopped", std::move(stopped));
      else
        event("terminated");
    }
  }
  // What the virtual emulator's trace added: the target's UART bytes as the program's output.
  void take_target_news() {
    if (!emu_trace) return;
    const EmuTraceFollower::News news = emu_trace->poll();
    if (!news.uart.empty()) event("output", {{"category", "stdout"}, {"output", console_text(news.uart)}});
    watchdog_reset = watchdog_reset || news.watchdog_resets > 0;
  }

  bool target_alive() {
    try {
      pc_value.reset();
      pc();
      return true;
    } catch (const Refusal& r) {
      output("the connection to VUV ended: " + r.message, "stderr");
      connected = false;
      return false;
    }
  }

  // --- requests ---

  void initialize(const json& request, const Args& args) {
    client_progress = args.flag("supportsProgressReporting", false);
    // VUV's reasons (a refused burn's, the vuv started for the session) in the editor's own
    // language; without its locale, the system's as vuv-dap was started.
    if (const auto locale = args.text("locale")) i18n::set_language(i18n::language_of_locale(*locale));
    respond(request, {{"supportsConfigurationDoneRequest", true},
                      {"supportsFunctionBreakpoints", true},
                      {"supportsInstructionBreakpoints", true},
                      {"supportsSetVariable", true},
                      {"supportsReadMemoryRequest", true},
                      {"supportsWriteMemoryRequest", true},
                      {"supportsDisassembleRequest", true},
                      {"supportsEvaluateForHovers", true},
                      {"supportsSteppingGranularity", true},
                      {"supportsTerminateRequest", true},
                      {"supportTerminateDebuggee", true},
                      {"supportSuspendDebuggee", true},
                      {"supportsConditionalBreakpoints", false},
                      {"supportsStepBack", false}});
  }

  void launch_or_attach(const json& request, const Args& args, bool launch) {
    if (connected) throw Refusal{std::string(args.request) + ": a session is already open"};
    attached = !launch;
    const std::optional<std::string> program = args.text("program");
    std::optional<std::string> cod_path = args.text("cod");
    const std::optional<std::string> host_given = args.text("host");
    host = host_given.value_or("127.0.0.1");
    const bool port_given = args.find("port") != nullptr;
    port = uint16_t(args.integer("port", 8000, 1, 65535));
    const bool burn = launch && args.flag("burn", false);
    stop_on_entry = args.flag("stopOnEntry", false);
    const std::optional<std::string> vuv_path = args.text("vuv");
    std::vector<std::string> vuv_args;
    for (const json& a : args.array("vuvArgs")) {
      if (!a.is_string()) throw Refusal{std::string(args.request) + ": 'vuvArgs' must be an array of strings"};
      vuv_args.push_back(a.get<std::string>());
    }
    if (burn && !program) throw Refusal{"launch: \"burn\": true needs 'program' (the HEX file to burn)"};
    std::optional<StartedVuv> started;
    if (vuv_path) {
      started = check_vuv_args(vuv_args, args.request);
      if (started->listen.empty()) started->listen = host_given.value_or("127.0.0.1");
      if (host_given && *host_given != started->listen)
        throw Refusal{std::string(args.request) + ": 'host' with 'vuv': vuv-dap connects to the vuv it starts, on " +
                      started->listen};
      if (!platform::is_loopback_address(started->listen))
        throw Refusal{std::string(args.request) + ": 'host' " + started->listen +
                      " with 'vuv': the vuv vuv-dap starts listens on this computer's loopback only (127.0.0.1, ::1)"};
    }
    if (!cod_path && program) cod_path = std::filesystem::path(*program).replace_extension(".cod").string();
    if (!cod_path) throw Refusal{std::string(args.request) + ": give 'program' (the HEX file) or 'cod' (its .cod file)"};

    std::string error;
    cod = cod::load(*cod_path, error);
    if (!cod) throw Refusal{"cannot use the .cod file: " + error};
    add_coff_symbols(*cod_path);
    mark_equ_registers(*cod);
    sources = source_map(*cod_path, args);
    for (const std::string& note : sources.notes()) output(note);

    // A burn's request is built (the HEX file loaded) before anything starts or connects.
    std::optional<dbgcli::Request> write;
    if (burn) {
      dbgcli::ParseResult parsed = dbgcli::parse_args({"write", "prog", *program});
      if (!parsed.ok) throw Refusal{"launch: " + parsed.error};
      write = parsed.options.requests.at(0);
    }

    if (started) {
      start_vuv(*vuv_path, *started, port_given ? port : 0, program, std::string(args.request));
    } else if (!target.open(host, port, ANSWER_TIMEOUT_S, error)) {
      throw Refusal{"cannot connect to VUV at " + host + ":" + std::to_string(port) + ": " + error};
    }
    connected = true;
    try {
      take_target(request, launch, program, cod_path, write);
    } catch (const Refusal&) {
      target.close();
      connected = false;
      vuv.stop(VUV_END_GRACE_S);
      throw;
    }
  }

  // gpasm's names are relative to the folder it ran in: the launch's sourceRoot, else the
  // .cod's folder or one above it (a build/ beside src/), else the launch's cwd.
  SourceMap source_map(const std::string& cod_path, const Args& args) const {
    namespace fs = std::filesystem;
    std::vector<fs::path> bases;
    if (const auto root = args.text("sourceRoot")) bases.push_back(fs::absolute(platform::native_path(*root)));
    for (fs::path p = fs::absolute(platform::native_path(cod_path)).parent_path();; p = p.parent_path()) {
      bases.push_back(p);
      if (p == p.parent_path()) break;
    }
    if (const auto cwd = args.text("cwd")) bases.push_back(fs::absolute(platform::native_path(*cwd)));
    std::vector<SourceMap::Rule> rules;
    if (const json* map = args.find("sourceMap")) {
      if (!map->is_object()) throw Refusal{std::string(args.request) + ": 'sourceMap' must be an object of names to folders"};
      for (const auto& [from, to] : map->items()) {
        if (!to.is_string()) throw Refusal{std::string(args.request) + ": 'sourceMap': '" + from + "' must map to a string"};
        rules.push_back({from, to.get<std::string>()});
      }
    }
    return SourceMap(cod->files, std::move(bases), std::move(rules));
  }

  // gplink's .cod holds only a project's global symbols; the COFF file that gplink -c writes
  // beside it holds the local labels and registers too.
  void add_coff_symbols(const std::string& cod_path) {
    if (cod->compiler != "gplink") return;
    const std::string cof = std::filesystem::path(cod_path).replace_extension(".cof").string();
    std::error_code ec;
    if (!std::filesystem::exists(platform::native_path(cof), ec)) {
      output("gplink's .cod names only the global labels and registers: link with gplink -c, whose " +
             std::filesystem::path(cof).filename().string() + " vuv-dap reads for the local ones too");
      return;
    }
    std::string error;
    const auto found = coff::load_symbols(cof, error);
    if (!found) {
      output("the local labels and registers are not known: " + error, "stderr");
      return;
    }
    std::set<std::string> known;
    for (const cod::Symbol& s : cod->symbols) known.insert(s.name);
    for (const cod::Symbol& s : *found)
      if (known.insert(s.name).second) cod->symbols.push_back(s);
  }

  void take_target(const json& request, bool launch, const std::optional<std::string>& program,
                   const std::optional<std::string>& cod_path, const std::optional<dbgcli::Request>& write) {
    // The target is taken stopped, where VUV relays breakpoints to it (a session before this
    // one may have left it running, or stopped at a breakpoint, which VUV counts as running).
    ask({"halt"});

    if (write) {
      const std::string token = "burn";
      if (client_progress)
        event("progressStart", {{"progressId", token}, {"title", "Burning " + *program}, {"cancellable", false}});
      output("burning " + *program + " through VUV (its burn rules apply)");
      dbgcli::Bytes answer;
      std::string error;
      const bool ok = target.ask(*write, BURN_TIMEOUT_S, answer, error);
      const std::string outcome = ok ? program_write_outcome() : "not burned";
      if (client_progress) event("progressEnd", {{"progressId", token}, {"message", outcome}});
      if (!ok) throw Refusal{"VUV did not burn " + *program + ": " + error};
      output(outcome);
    } else if (launch && program) {
      output("\"burn\" is not true: nothing is written; debugging the program the emulator holds, with the lines of " +
             *cod_path);
    }
    sync_breakpoints();
    respond(request);
    event("initialized");
  }

  // Starts vuv for the session and connects to the port it says it listens on (wanted_port, or
  // one the system chose for 0): never to one that another program holds. A rehearsal (the
  // virtual emulator) takes no real emulator. Refused with the reason when it does not listen.
  void start_vuv(const std::string& program_path, StartedVuv vuv_args, uint16_t wanted_port,
                 const std::optional<std::string>& program, const std::string& request) {
    std::vector<std::string> args = vuv_args.args;
    if (vuv_args.virtual_emulator && !vuv_args.no_hid) args.push_back("--no-hid");
    // A rehearsal writes its target's trace where the session follows it, so that the program's
    // serial output and a watchdog reset reach the editor without a word in vuvArgs.
    if (vuv_args.virtual_emulator && vuv_args.emu_trace.empty()) {
      const std::string dir = platform::user_runtime_dir("vuv-dap");
      std::string why;
      if (platform::prepare_private_dir(dir, &why)) {
        static std::atomic<unsigned> sessions{0};
        own_trace = dir + "/emu-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
                    std::to_string(++sessions) + ".trace";
        std::error_code ignored;
        std::filesystem::remove(platform::native_path(own_trace), ignored);
        vuv_args.emu_trace = own_trace;
        args.insert(args.end(), {"--emu-trace", own_trace});
      } else {
        output("the target's serial output is not shown: " + why, "stderr");
      }
    }
    args.insert(args.end(), {"--listen", vuv_args.listen, "--port", std::to_string(wanted_port)});
    if (!vuv_args.language_given) args.insert(args.end(), {"--lang", i18n::language_code(i18n::language())});
    if (program) args.insert(args.end(), {"--", *program});
    std::string error;
    if (!vuv.start(program_path, args, error)) throw Refusal{request + ": " + error};
    std::string said = "started " + program_path;
    for (const std::string& a : args) said += " " + a;
    output(said);
    const std::string says = "vuv: listening for debuggers on port ";
    const auto deadline = Clock::now() + std::chrono::milliseconds(int(VUV_START_TIMEOUT_S * 1000));
    std::string line;
    for (;;) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      const ChildProcess::Read read = vuv.read_line(std::max(left, 0.0), line);
      if (read == ChildProcess::Read::Line && !line.starts_with(says)) continue;
      if (read == ChildProcess::Read::Line) {
        const auto said_port = number(line.substr(says.size()), 65535);
        if (said_port && *said_port != 0 && (wanted_port == 0 || *said_port == wanted_port)) {
          port = uint16_t(*said_port);
          break;
        }
        error = "it said \"" + line + "\"";
      } else if (read == ChildProcess::Read::Ended) {
        const std::optional<int> status = vuv.wait_exit(ANSWER_TIMEOUT_S);
        error = status ? vuv_ended(*status, wanted_port) : "it closed its output without saying its port";
      } else {
        error = "it did not say its debugger port within " + std::to_string(int(VUV_START_TIMEOUT_S)) + " s";
      }
      vuv.stop(VUV_END_GRACE_S);
      throw Refusal{request + ": the vuv started for this session does not listen for debuggers: " + error};
    }
    host = vuv_args.listen;
    if (vuv_args.virtual_emulator && !vuv_args.emu_trace.empty()) emu_trace.emplace(vuv_args.emu_trace);
    const bool opened = target.open(host, port, ANSWER_TIMEOUT_S, error);
    if (!opened || vuv.exited()) {
      target.close();
      vuv.stop(VUV_END_GRACE_S);
      throw Refusal{"cannot connect to the vuv started for this session at " + host + ":" + std::to_string(port) + ": " +
                    (opened ? "it has ended" : error)};
    }
  }

  void set_breakpoints(const json& request, const Args& args) {
    const json& source = args.find("source") ? *args.find("source") : throw Refusal{"setBreakpoints: 'source' is missing"};
    if (!source.is_object() || !source.contains("path") || !source["path"].is_string())
      throw Refusal{"setBreakpoints: 'source.path' is missing"};
    const std::string path = source["path"].get<std::string>();
    const auto file = cod ? sources.file_of(path) : std::nullopt;
    json result = json::array();
    std::set<uint16_t> addresses;
    for (const json& b : args.array("breakpoints")) {
      if (!b.is_object() || !b.contains("line") || !b["line"].is_number_integer())
        throw Refusal{"setBreakpoints: each breakpoint needs a 'line'"};
      const int64_t line = b["line"].get<int64_t>();
      json entry = {{"id", next_breakpoint_id++}, {"verified", false}, {"line", line}};
      const auto at = file && line > 0 && line <= 0xFFFF ? cod->breakpoint_at(*file, uint16_t(line)) : std::nullopt;
      if (!cod)
        entry["message"] = "no .cod file yet: launch or attach first";
      else if (!file)
        entry["message"] = "the .cod file names no source " + std::filesystem::path(path).filename().string();
      else if (!at)
        entry["message"] = "no instruction at or after line " + std::to_string(line);
      else {
        entry["verified"] = true;
        entry["line"] = at->line;
        entry["instructionReference"] = hex(at->addresses.front(), 4);
        addresses.insert(at->addresses.begin(), at->addresses.end());
      }
      result.push_back(entry);
    }
    {
      std::lock_guard lock(breaks_mutex);
      source_breaks[path] = addresses;
    }
    breakpoints_changed();
    respond(request, {{"breakpoints", result}});
  }

  void set_function_breakpoints(const json& request, const Args& args) {
    json result = json::array();
    std::set<uint16_t> addresses;
    for (const json& b : args.array("breakpoints")) {
      if (!b.is_object() || !b.contains("name") || !b["name"].is_string())
        throw Refusal{"setFunctionBreakpoints: each breakpoint needs a 'name'"};
      const std::string name = b["name"].get<std::string>();
      const cod::Symbol* s = cod ? cod->symbol(name) : nullptr;
      json entry = {{"id", next_breakpoint_id++}, {"verified", false}};
      // A register or constant with this name does not count: a function breakpoint needs an
      // address in the program.
      if (!s || s->type != cod::SYM_ADDRESS) {
        entry["message"] = "no label '" + name + "' in the .cod file";
      } else {
        entry["verified"] = true;
        entry["instructionReference"] = hex(s->value, 4);
        if (const cod::Line* l = cod->line_at(s->value)) {
          entry["line"] = l->line;
          entry["source"] = source_of(uint16_t(s->value));
        }
        addresses.insert(uint16_t(s->value));
      }
      result.push_back(entry);
    }
    {
      std::lock_guard lock(breaks_mutex);
      function_breaks = addresses;
    }
    breakpoints_changed();
    respond(request, {{"breakpoints", result}});
  }

  void set_instruction_breakpoints(const json& request, const Args& args) {
    json result = json::array();
    std::set<uint16_t> addresses;
    for (const json& b : args.array("breakpoints")) {
      if (!b.is_object() || !b.contains("instructionReference") || !b["instructionReference"].is_string())
        throw Refusal{"setInstructionBreakpoints: each breakpoint needs an 'instructionReference'"};
      const auto base = number(b["instructionReference"].get<std::string>(), 0x1FFF);
      const long offset = Args{b, "setInstructionBreakpoints"}.integer("offset", 0, -0x1FFF, 0x1FFF);
      json entry = {{"id", next_breakpoint_id++}, {"verified", false}};
      if (!base || long(*base) + offset < 0 || long(*base) + offset > 0x1FFF) {
        entry["message"] = "not a program address: " + b["instructionReference"].get<std::string>();
      } else {
        const uint16_t address = uint16_t(long(*base) + offset);
        entry["verified"] = true;
        entry["instructionReference"] = hex(address, 4);
        addresses.insert(address);
      }
      result.push_back(entry);
    }
    {
      std::lock_guard lock(breaks_mutex);
      instruction_breaks = addresses;
    }
    breakpoints_changed();
    respond(request, {{"breakpoints", result}});
  }

  // Called before anything that asks the target, so that two threads do not use its connection at
  // the same time.
  void require_stopped() const {
    if (running) throw Refusal{"the target is running: pause it first"};
  }

  // Frame 1 is where the target is; the others are returns, shown at the line that made the
  // call (a macro's call rather than its body).
  json frame(int id, uint16_t address) const {
    json f = {{"id", id}, {"name", function_name(address)}, {"line", 0}, {"column", 0},
              {"instructionPointerReference", hex(address, 4)}};
    const cod::Line* l = !cod ? nullptr : id == 1 ? cod->line_at(address) : cod->caller_line_at(address);
    if (l) {
      f["source"] = source_of(*l);
      f["line"] = l->line;
      f["column"] = 1;
    } else {
      f["presentationHint"] = "subtle";
    }
    return f;
  }

  void stack_trace(const json& request) {
    require_stopped();
    json frames = json::array({frame(1, pc())});
    int id = 2;
    for (uint16_t address : return_addresses()) frames.push_back(frame(id++, address));
    respond(request, {{"stackFrames", frames}, {"totalFrames", frames.size()}});
  }

  // A children value other than 0 makes the entry expandable and is the reference the editor then
  // asks variables for. An address also gives it a memory view and a name that evaluate
  // understands.
  json variable(const std::string& name, unsigned value, int children = 0, std::optional<uint16_t> address = {}) {
    json v = {{"name", name}, {"value", hex(value) + " (" + std::to_string(value) + ")"}, {"variablesReference", children}};
    if (address) {
      v["memoryReference"] = hex(*address, 3);
      v["evaluateName"] = name;
    }
    return v;
  }

  void variables(const json& request, const Args& args) {
    require_stopped();
    require_connected();
    // An absent reference becomes 0, which matches no scope and is refused below.
    const long ref = args.integer("variablesReference", 0, 0, 1000);
    const std::vector<uint8_t>& file = register_file();
    json list = json::array();
    if (ref == REF_CORE) {
      list.push_back(variable("W", w()));
      const uint16_t at = pc();
      list.push_back({{"name", "PC"}, {"value", hex(at, 4)}, {"variablesReference", 0}});
      list.push_back(variable("STATUS", file.at(STATUS), REF_STATUS, STATUS));
      for (const char* name : {"PCLATH", "FSR", "INTCON"}) {
        const uint16_t a = *pic14::special_register_address(name);
        list.push_back(variable(name, file.at(a), 0, a));
      }
    } else if (ref == REF_STATUS) {
      // A STATUS of 0x18 has bits 3 and 4 set, so PD and TO show 1 and the other flags 0.
      for (int bit = 0; bit < 8; ++bit) list.push_back({{"name", STATUS_FLAGS[bit]}, {"value", std::to_string(file.at(STATUS) >> bit & 1)}, {"variablesReference", 0}});
    } else if (ref == REF_SPECIAL) {
      for (int bank = 0; bank < 4; ++bank)
        list.push_back({{"name", "bank " + std::to_string(bank)}, {"value", ""}, {"variablesReference", REF_BANK0 + bank}});
    } else if (ref >= REF_BANK0 && ref < REF_BANK0 + 4) {
      // Dividing by 128 gives the bank: a register at 0x85 (133) is in bank 1, which has reference
      // 11.
      for (const pic14::SpecialRegister& r : pic14::special_registers())
        if (r.address / 128 == ref - REF_BANK0) list.push_back(variable(r.name, file.at(r.address), 0, r.address));
    } else if (ref == REF_PROGRAM) {
      if (cod)
        for (const cod::Symbol& s : cod->symbols)
          if (s.type == cod::SYM_REGISTER && s.value < DATA_BYTES) list.push_back(variable(s.name, file.at(s.value), 0, uint16_t(s.value)));
    } else {
      throw Refusal{"variables: no variables with reference " + std::to_string(ref)};
    }
    respond(request, {{"variables", list}});
  }

  // The register file address a name stands for: a program register, a special register, or
  // a number; nullopt for W and the rest.
  std::optional<uint16_t> register_address(const std::string& name) const {
    // The program's own register names come first, then the special registers, then plain numbers,
    // so a program symbol wins over a special register of the same name.
    if (cod)
      if (const cod::Symbol* s = cod->symbol(name); s && s->type == cod::SYM_REGISTER && s->value < DATA_BYTES)
        return uint16_t(s->value);
    if (auto a = pic14::special_register_address(name)) return a;
    if (auto n = number(name, DATA_BYTES - 1)) return uint16_t(*n);
    return std::nullopt;
  }

  void set_variable(const json& request, const Args& args) {
    require_stopped();
    require_connected();
    const long ref = args.integer("variablesReference", 0, 0, 1000);
    const std::string name = args.required_text("name");
    const std::string text = args.required_text("value");
    const auto value = number(text, 0xFF);
    if (!value) throw Refusal{"setVariable: '" + text + "' is not a byte (0 to 255, or 0x00 to 0xff)"};
    if (ref == REF_STATUS) {
      int bit = -1;
      for (int b = 0; b < 8; ++b)
        if (name == STATUS_FLAGS[b]) bit = b;
      if (bit < 0 || *value > 1) throw Refusal{"setVariable: a STATUS flag takes 0 or 1"};
      const uint8_t status = register_file().at(STATUS);
      // Changes one bit and writes the whole byte back: with STATUS at 0x18, setting Z (bit 2)
      // writes 0x1c.
      write_register(STATUS, uint8_t(*value ? status | 1 << bit : status & ~(1 << bit)));
      respond(request, {{"value", std::to_string(*value)}});
      return;
    }
    if (name == "W" || name == "PC")
      throw Refusal{"setVariable: VUV's debugger port has no command that writes " + name};
    const auto address = register_address(name);
    if (!address) throw Refusal{"setVariable: no register named '" + name + "'"};
    write_register(*address, uint8_t(*value));
    // write_register dropped the cached values, so this reads the register back: the editor shows
    // what it holds now, which need not be what was written.
    respond(request, {{"value", hex(register_file().at(*address)) + " (" + std::to_string(register_file().at(*address)) + ")"}});
  }

  // A memory reference: the register file ("data" or a number within it).
  uint16_t data_reference(const std::string& reference) const {
    if (reference == "data") return 0;
    const auto a = number(reference, DATA_BYTES - 1);
    if (!a) throw Refusal{"memory reference '" + reference + "' is not an address in the register file (0 to 0x1ff)"};
    return uint16_t(*a);
  }

  void read_memory(const json& request, const Args& args) {
    require_stopped();
    require_connected();
    const long start = long(data_reference(args.required_text("memoryReference"))) + args.integer("offset", 0, -65536, 65536);
    const long count = args.integer("count", 0, 0, 65536);
    // Cuts the range to the register file: 32 bytes from 0x1f0 give the 16 up to 0x1ff, and the
    // other 16 are reported as unreadable. A start below 0 loses its leading bytes in the same
    // way.
    const long from = std::clamp(start, 0L, long(DATA_BYTES)), to = std::clamp(start + count, 0L, long(DATA_BYTES));
    const std::vector<uint8_t>& file = register_file();
    std::vector<uint8_t> bytes(file.begin() + from, file.begin() + std::max(from, to));
    json body = {{"address", hex(unsigned(from), 3)}, {"data", base64(bytes)}};
    if (count > 0 && bytes.size() < size_t(count)) body["unreadableBytes"] = size_t(count) - bytes.size();
    respond(request, body);
  }

  void write_memory(const json& request, const Args& args) {
    require_stopped();
    require_connected();
    const long start = long(data_reference(args.required_text("memoryReference"))) + args.integer("offset", 0, -65536, 65536);
    const auto bytes = unbase64(args.required_text("data"));
    if (!bytes) throw Refusal{"writeMemory: 'data' is not base64"};
    // Tested before the first write, so data that does not fit changes no register.
    if (start < 0 || start + long(bytes->size()) > DATA_BYTES)
      throw Refusal{"writeMemory: the bytes do not fit in the register file (0 to 0x1ff)"};
    // The debugger port writes one register per command.
    for (size_t i = 0; i < bytes->size(); ++i) write_register(uint16_t(start + long(i)), (*bytes)[i]);
    respond(request, {{"offset", 0}, {"bytesWritten", bytes->size()}});
  }

  void disassemble(const json& request, const Args& args) {
    if (!cod) throw Refusal{"disassemble: no program: launch or attach first"};
    const std::string reference = args.required_text("memoryReference");
    const auto base = number(reference, 0xFFFF);
    if (!base) throw Refusal{"disassemble: memory reference '" + reference + "' is not a program address"};
    const long first = long(*base) + args.integer("offset", 0, -65536, 65536) / 2 +
                       args.integer("instructionOffset", 0, -65536, 65536);
    const long count = args.integer("instructionCount", 0, 0, 65536);
    json list = json::array();
    int last_line = -1;
    for (long a = first; a < first + count; ++a) {
      int word = -1;  // none outside the program memory and where the .cod holds no word
      if (a >= 0 && a <= 0x1FFF && cod->word(uint32_t(a))) word = cod->word(uint32_t(a)).value_or(0);
      // The placeholders before address 0 carry it in 16 bits (0xffff for -1): addresses of
      // their own above the program memory, none of them a real instruction's.
      json item = {{"address", hex(unsigned(a < 0 ? a + 0x10000 : a), 4)}};
      if (word < 0) {
        item["instruction"] = "";
        item["presentationHint"] = "invalid";
      } else {
        const uint16_t address = uint16_t(a);
        item["instructionBytes"] = hex(unsigned(word), 4).substr(2);
        item["instruction"] = pic14::disassemble(uint16_t(word), address, names());
        if (const cod::Symbol* s = cod->label_at(address)) item["symbol"] = s->name;
        if (const cod::Line* l = cod->line_at(address); l && int(l->line) != last_line) {
          item["location"] = source_of(address);
          item["line"] = l->line;
          last_line = l->line;
        }
      }
      list.push_back(item);
    }
    respond(request, {{"instructions", list}});
  }

  void evaluate(const json& request, const Args& args) {
    const std::string expression = args.required_text("expression");
    // Lets a bracketed operand be evaluated as it stands: "[0x20]" is looked up as "0x20".
    const std::string name = expression.starts_with("[") && expression.ends_with("]") ? expression.substr(1, expression.size() - 2) : expression;
    if (name == "W" || name == "w" || name == "WREG") {
      require_stopped();
      require_connected();
      respond(request, {{"result", hex(w()) + " (" + std::to_string(w()) + ")"}, {"variablesReference", 0}});
      return;
    }
    if (name == "PC" || name == "pc") {
      require_stopped();
      require_connected();
      respond(request, {{"result", hex(pc(), 4)}, {"variablesReference", 0}});
      return;
    }
    const cod::Symbol* s = cod ? cod->symbol(name) : nullptr;
    // Labels and constants have their value in the .cod file, so they are answered even while the
    // target runs.
    if (s && s->type != cod::SYM_REGISTER) {
      std::string result = hex(s->value, s->type == cod::SYM_ADDRESS ? 4 : 2);
      if (s->type == cod::SYM_ADDRESS && cod->line_at(s->value))
        result += " (line " + std::to_string(cod->line_at(s->value)->line) + ")";
      respond(request, {{"result", result}, {"variablesReference", 0}});
      return;
    }
    const auto address = register_address(name);
    if (!address) throw Refusal{"evaluate: '" + expression + "' is no symbol, register or register address"};
    require_stopped();
    require_connected();
    const uint8_t value = register_file().at(*address);
    respond(request, {{"result", hex(value) + " (" + std::to_string(value) + ")"}, {"variablesReference", 0},
                      {"memoryReference", hex(*address, 3)}});
  }

  void resume(const json& request, const Args& args, Step kind) {
    require_connected();
    require_stopped();
    if (args.text("granularity").value_or("") == "instruction" && (kind == Step::In || kind == Step::Over)) {
      if (kind == Step::In || !call_at(pc())) kind = Step::Instruction;
    }
    if (kind == Step::Continue) {
      respond(request, {{"allThreadsContinued", true}});
      event("continued", {{"threadId", 1}, {"allThreadsContinued", true}});
      return start(kind);
    }
    if (kind == Step::Out && return_addresses().empty()) throw Refusal{STEP_OUT_NO_CALLER};
    step_start = pc();
    step_from.reset();
    if (const cod::Line* line = line_at(step_start)) step_from = *line;
    // A step that ends within a few instructions, without a run, is made here: handing it to
    // the worker would cost a thread's wake-up on every step. A longer one goes on there.
    pause_requested = false;
    std::optional<std::string> reason;
    if (kind == Step::Instruction) {
      step_instruction();
      reason = "step";
    } else if (kind != Step::Out) {
      reason = line_step(kind, INLINE_STEPS, false);
    }
    if (!reason) {
      respond(request);
      return start(kind);
    }
    // The response goes with the event, so that the editor wakes once for both.
    send_together({response(request), event_message("stopped", {{"reason", *reason}, {"threadId", 1}, {"allThreadsStopped", true}})});
  }

  void pause(const json& request) {
    require_connected();
    if (!running) {
      // Nothing is running, but the editor expects a stopped event after a pause, so it gets one.
      respond(request);
      event("stopped", {{"reason", "pause"}, {"threadId", 1}, {"allThreadsStopped", true}});
      return;
    }
    // Set before the halt: the worker finds it between instructions or when the halted run
    // returns. The stopped event then comes from the worker, with the reason "pause".
    pause_requested = true;
    halt_run();
    respond(request);
  }

  // terminate ends the target's session and says so (terminated); the editor's disconnect
  // after it ends vuv-dap's. A target attached to runs on after the session, as it ran
  // before it, unless the editor asks it to stay suspended or to end.
  void end_session(const json& request, const Args& args, bool terminate) {
    close_session(attached && !terminate && !args.flag("terminateDebuggee", false) && !args.flag("suspendDebuggee", false));
    respond(request);
    if (terminate)
      event("terminated");
    else
      finished = true;
  }
  // Every wait here is bounded: the worker gives up a run that VUV does not end, each command
  // has its time-out, and a burn has had its outcome before the editor's next request is read.
  void close_session(bool resume = false) {
    if (running) {
      pause_requested = true;
      halt_run();
    }
    wait_idle();
    if (connected) {
      try {
        {
          std::lock_guard lock(breaks_mutex);
          source_breaks.clear();
          function_breaks.clear();
          instruction_breaks.clear();
        }
        sync_breakpoints();
        if (resume) {
          // The run's acknowledgement would come at the target's next stop: none is awaited.
          dbgcli::Request run = dbgcli::parse_args({"run"}).options.requests.at(0);
          run.acks = 0;
          dbgcli::Bytes none;
          std::string error;
          if (!target.ask(run, ANSWER_TIMEOUT_S, none, error)) output("the target stays halted: " + error, "stderr");
        }
      } catch (const Refusal&) {
      }
    }
    target.close();
    {
      std::lock_guard lock(control_mutex);
      control.close();
      control_open = false;
    }
    connected = false;
    vuv.stop(VUV_END_GRACE_S);
    emu_trace.reset();
    if (!own_trace.empty()) {
      std::error_code ignored;
      std::filesystem::remove(platform::native_path(own_trace), ignored);
      own_trace.clear();
    }
  }

  void dispatch(const json& request) {
    if (request.contains("command") && !request["command"].is_string() && !request["command"].is_null())
      throw Refusal{"'command' must be a string"};
    const std::string command = command_of(request);
    static const json no_arguments = json::object();
    const json& arguments = request.contains("arguments") && request["arguments"].is_object() ? request["arguments"] : no_arguments;
    const Args args{arguments, command.c_str()};
    if (command == "initialize") return initialize(request, args);
    if (command == "launch") return launch_or_attach(request, args, true);
    if (command == "attach") return launch_or_attach(request, args, false);
    if (command == "setBreakpoints") return set_breakpoints(request, args);
    if (command == "setFunctionBreakpoints") return set_function_breakpoints(request, args);
    if (command == "setInstructionBreakpoints") return set_instruction_breakpoints(request, args);
    if (command == "setExceptionBreakpoints") return respond(request, {{"breakpoints", json::array()}});
    if (command == "configurationDone") {
      respond(request);
      if (!connected) return;
      if (stop_on_entry)
        event("stopped", {{"reason", "entry"}, {"threadId", 1}, {"allThreadsStopped", true}});
      else
        start(Step::Continue);
      return;
    }
    if (command == "threads") return respond(request, {{"threads", json::array({{{"id", 1}, {"name", "PIC16"}}})}});
    if (command == "continue") return resume(request, args, Step::Continue);
    if (command == "next") return resume(request, args, Step::Over);
    if (command == "stepIn") return resume(request, args, Step::In);
    if (command == "stepOut") return resume(request, args, Step::Out);
    if (command == "pause") return pause(request);
    if (command == "stackTrace") return stack_trace(request);
    if (command == "scopes")
      return respond(request, {{"scopes", json::array({{{"name", "Registers"}, {"variablesReference", REF_CORE}, {"expensive", false}, {"presentationHint", "registers"}},
                                                      {{"name", "Program"}, {"variablesReference", REF_PROGRAM}, {"expensive", false}, {"presentationHint", "locals"}},
                                                      {{"name", "Special registers"}, {"variablesReference", REF_SPECIAL}, {"expensive", false}}})}});
    if (command == "variables") return variables(request, args);
    if (command == "setVariable") return set_variable(request, args);
    if (command == "readMemory") return read_memory(request, args);
    if (command == "writeMemory") return write_memory(request, args);
    if (command == "disassemble") return disassemble(request, args);
    if (command == "evaluate") return evaluate(request, args);
    if (command == "disconnect" || command == "terminate") return end_session(request, args, command == "terminate");
    throw Refusal{command.empty() ? "a request without a command" : "unknown request '" + command + "'"};
  }
};

// Sends a batch as separate messages, in order.
void Output::send(const std::vector<json>& messages) {
  for (const json& m : messages) send(m);
}

Adapter::Adapter(Output& out) : state_(std::make_unique<State>(out)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header does
// not have.
Adapter::~Adapter() = default;

bool Adapter::finished() const { return state_->finished; }

void Adapter::dropped(const std::string& why) { state_->output("vuv-dap: dropped a message: " + why, "stderr"); }

void Adapter::handle(const json& message) {
  // A response needs the request's seq (a whole number from 1): without one nothing can be
  // answered, and the editor hears of it on the console.
  const auto seq = message.is_object() ? message.find("seq") : message.end();
  if (!message.is_object() || seq == message.end() || !seq->is_number_integer() ||
      (!seq->is_number_unsigned() && seq->get<int64_t>() < 1)) {
    dropped("not a DAP request: an object with a 'seq' from 1 and \"type\": \"request\" expected");
    return;
  }
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "request") {
    state_->refuse(message, "not a DAP request: an object with \"type\": \"request\" expected");
    return;
  }
  try {
    state_->dispatch(message);
  } catch (const Refusal& r) {
    state_->refuse(message, r.message);
  } catch (const json::exception& e) {
    state_->refuse(message, std::string("bad arguments: ") + e.what());
  } catch (const std::out_of_range& e) {
    state_->refuse(message, std::string("VUV's answer was shorter than expected: ") + e.what());
  } catch (const std::exception& e) {
    state_->refuse(message, std::string("cannot do this request: ") + e.what());
  }
}

}  // namespace dap
