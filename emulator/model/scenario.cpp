/*
 * Reads scenario settings from text, checks them and builds the emulated chips they describe.
 * load_scenario reads a file and hands it to parse_scenario, which splits it into lines and passes
 * each setting to apply_setting; that finds the setter in SETTINGS or, for a step's fault, calls
 * fault_step. The result collects in one Scenario, so a later setting replaces an earlier one with
 * the same key. Once all settings are in, build_chip makes the first chip and checks the settings
 * that depend on one another, while scenario_chip makes a chip by its number.
 */
#include "model/scenario.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "model/chip_file.h"
#include "platform/paths.h"

namespace emu {
namespace {

// Stripping the carriage return as well lets files with CRLF line ends parse. The result is a view
// into the caller's text and lives no longer than that.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Returns false so that a parser can report and leave in one statement. A null error drops the
// message but still fails.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Items separated by spaces, commas or colons.
std::vector<std::string_view> items(std::string_view s) {
  // A run of separators counts as one, so "1,, 2" gives two items and a string of separators gives
  // none. The items are views into s.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = s.find_first_not_of(" \t,:", i);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(s.find_first_of(" \t,:", start), s.size());
    out.push_back(s.substr(start, end - start));
    i = end;
  }
  return out;
}

// The whole string must be consumed, so "12ms" fails rather than reading as 12. from_chars knows
// no "0x" prefix, hence its removal for base 16. out may already hold the parsed value when the
// range check fails, so callers pass a local and copy it only on success.
bool number(std::string_view s, long min, long max, int base, long& out) {
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out >= min && out <= max;
}

bool boolean(std::string_view v, bool& out, std::string* error) {
  // The comma expression stores the value and then returns true, meaning that v was understood;
  // "no" therefore also returns true, with out false.
  if (v == "yes" || v == "true" || v == "on" || v == "1") return out = true, true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return out = false, true;
  return fail(error, "expected yes or no, not '" + std::string(v) + "'");
}

bool words(std::string_view v, size_t count, uint16_t max, uint16_t* out, std::string* error) {
  const auto parts = items(v);
  long w = 0;
  // With the wrong number of items the loop does not run at all, so nothing is written and the
  // count is what gets reported. A bad word further on leaves the earlier ones in out, which is
  // why callers pass a local array.
  for (size_t i = 0; i < parts.size() && parts.size() == count; ++i) {
    if (!number(parts[i], 0, max, 16, w)) {
      char limit[8];
      std::snprintf(limit, sizeof limit, "%X", unsigned(max));
      return fail(error, "'" + std::string(parts[i]) + "' is not a hex word up to " + limit);
    }
    out[i] = uint16_t(w);
  }
  if (parts.size() != count) return fail(error, "expected " + std::to_string(count) + " hex words");
  return true;
}

bool firmware(std::string_view v, FirmwareVersion& out, std::string* error) {
  uint16_t w[2];
  if (!words(v, 2, 0xFFFF, w, error)) return false;
  out = {w[0], w[1]};
  return true;
}

constexpr long CHIP_NUMBER_MAX = 1'000'000;

bool chip_numbers(std::string_view v, std::vector<int>& out, std::string* error) {
  // A new list replaces the old one instead of adding to it, and an empty value leaves no chips
  // listed.
  out.clear();
  for (std::string_view item : items(v)) {
    long n = 0;
    if (!number(item, 1, CHIP_NUMBER_MAX, 10, n))
      return fail(error, "a chip is numbered from 1, not '" + std::string(item) + "'");
    out.push_back(int(n));
  }
  return true;
}

// A value of 0 is accepted because ChipRhythm::has takes it as no repetition.
bool chip_every(std::string_view v, int& out, std::string* error) {
  long n = 0;
  if (!number(v, 0, CHIP_NUMBER_MAX, 10, n))
    return fail(error, "expected a number of chips (0: none), not '" + std::string(v) + "'");
  out = int(n);
  return true;
}

// numbered tells whether a key must carry ".N", as in block.2, or must not, as in otp_init.
struct StepName {
  std::string_view name;
  Step step;
  bool numbered;
};
constexpr StepName STEPS[] = {
    {"connect", Step::Connect, false}, {"otp_init", Step::OtpInit, false},     {"block", Step::Block, true},
    {"info", Step::Info, false},       {"boot_block", Step::BootBlock, true}, {"boot_close", Step::BootClose, false},
    {"blank_check", Step::BlankCheck, false},
};

bool fault_step(Scenario& s, std::string_view key, std::string_view value, std::string* error) {
  const auto dot = key.find('.');
  // Without a dot, find gives npos and substr returns the whole key.
  const std::string_view name = key.substr(0, dot);
  for (const StepName& step : STEPS) {
    if (step.name != name) continue;
    // Steps without a number are stored under 0, and Scenario::fault must be asked with the same 0
    // to find them.
    long n = 0;
    if (step.numbered && (dot == std::string_view::npos || !number(key.substr(dot + 1), 1, 65535, 10, n)))
      return fail(error, "'" + std::string(name) + "' needs a number from 1: " + std::string(name) + ".N");
    if (!step.numbered && dot != std::string_view::npos)
      return fail(error, "'" + std::string(name) + "' takes no number");
    FaultAction action;
    long status = 0;
    if (value == "silent") action.silent = true;
    else if (number(value, 0, 255, 10, status)) action.status = uint8_t(status);
    else return fail(error, "a fault is 'silent' or a status number 0-255, not '" + std::string(value) + "'");
    // For block.2 = 43 the name is "block", n is 2 and the status 43, stored under {Step::Block,
    // 2}. Setting the same step again replaces its action.
    s.faults[{step.step, int(n)}] = action;
    return true;
  }
  return fail(error, "unknown key '" + std::string(key) + "' in [faults]");
}

// The limit fits both a 32-bit long and the uint32_t the clock is stored in.
constexpr long CLOCK_HZ_MAX = 1'000'000'000;

using Setter = bool (*)(Scenario&, std::string_view, std::string*);
// set is a plain function pointer, so the lambdas in the table capture nothing and get the
// Scenario as an argument.
struct Setting {
  std::string_view section;
  std::string_view key;
  Setter set;
};

// A pair of section and key is accepted in a file only if it has a row here, apart from the step
// names that fault_step handles. Setters for single values parse into a local first, so a refused
// value leaves the field as it was; the list setters clear theirs before parsing.
const Setting SETTINGS[] = {
    {"device", "firmware", [](Scenario& s, std::string_view v, std::string* e) { return firmware(v, s.firmware, e); }},
    {"device", "updated_firmware",
     [](Scenario& s, std::string_view v, std::string* e) {
       FirmwareVersion f;
       if (!firmware(v, f, e)) return false;
       s.updated_firmware = f;
       return true;
     }},
    {"device", "report_time",
     [](Scenario& s, std::string_view v, std::string* e) {
       long ms = 0;
       // "full-speed" is another way to write 1 ms per report.
       if (v == "full-speed") ms = 1;
       else if (!number(v, 0, 1000, 10, ms)) return fail(e, "report_time is milliseconds 0-1000 or 'full-speed'");
       s.report_time_ms = int(ms);
       return true;
     }},
    {"device", "clock_hz",
     [](Scenario& s, std::string_view v, std::string* e) {
       long hz = 0;
       if (!number(v, 0, CLOCK_HZ_MAX, 10, hz)) return fail(e, "clock_hz is a clock in Hz 0-1000000000 (0: unpaced)");
       s.clock_hz = uint32_t(hz);
       return true;
     }},
    {"chip", "present", [](Scenario& s, std::string_view v, std::string* e) { return boolean(v, s.chip_present, e); }},
    {"chip", "mode",
     [](Scenario& s, std::string_view v, std::string* e) {
       const std::optional<OtpMode> m = mode_by_name(v);
       if (!m) return fail(e, "unknown mode '" + std::string(v) + "' (8K, 4K, 2K, 1K or 512)");
       s.chip_mode = m;
       return true;
     }},
    {"chip", "positions",
     [](Scenario& s, std::string_view v, std::string* e) {
       // Only the range 0-7 is checked here, since the mode may be set on a later line. build_chip
       // checks the positions against the mode.
       s.chip_positions.clear();
       for (std::string_view item : items(v)) {
         long p = 0;
         if (!number(item, 0, 7, 10, p)) return fail(e, "a position is 0-7, not '" + std::string(item) + "'");
         s.chip_positions.push_back(int(p));
       }
       return true;
     }},
    {"chip", "config",
     [](Scenario& s, std::string_view v, std::string* e) {
       ConfigWords c{};
       if (!words(v, 3, 0x3FFF, c.data(), e)) return false;
       s.chip_config = c;
       return true;
     }},
    {"chip", "file", [](Scenario& s, std::string_view v, std::string*) { return s.chip_file = std::string(v), true; }},
    {"chips", "fail_verify",
     [](Scenario& s, std::string_view v, std::string* e) { return chip_numbers(v, s.fail_verify.chips, e); }},
    {"chips", "fail_verify_every",
     [](Scenario& s, std::string_view v, std::string* e) { return chip_every(v, s.fail_verify.every, e); }},
    {"chips", "fail_verify_word",
     [](Scenario& s, std::string_view v, std::string* e) {
       long w = 0;
       // The address is hexadecimal: WORDS - 1 is 8191, the 1FFF of the message.
       if (!number(v, 0, OtpChip::WORDS - 1, 16, w))
         return fail(e, "fail_verify_word is a hex program word address up to 1FFF");
       s.fail_verify_word = uint16_t(w);
       return true;
     }},
    {"chips", "not_blank",
     [](Scenario& s, std::string_view v, std::string* e) { return chip_numbers(v, s.not_blank.chips, e); }},
    {"chips", "not_blank_every",
     [](Scenario& s, std::string_view v, std::string* e) { return chip_every(v, s.not_blank.every, e); }},
    {"chips", "swap_after",
     [](Scenario& s, std::string_view v, std::string* e) {
       long ms = 0;
       if (!number(v, 0, 60000, 10, ms))
         return fail(e, "swap_after is milliseconds 0-60000 (0: chips change only when asked)");
       s.swap_after_ms = int(ms);
       return true;
     }},
    {"chips", "keep_removed",
     [](Scenario& s, std::string_view v, std::string*) { return s.keep_removed = std::string(v), true; }},
    {"target", "stimulus", [](Scenario& s, std::string_view v, std::string*) { return s.stimulus_file = std::string(v), true; }},
    {"target", "vcd", [](Scenario& s, std::string_view v, std::string*) { return s.vcd_file = std::string(v), true; }},
    {"faults", "refuse_open", [](Scenario& s, std::string_view v, std::string* e) { return boolean(v, s.refuse_open, e); }},
    {"faults", "fail_uart", [](Scenario& s, std::string_view v, std::string* e) { return boolean(v, s.fail_uart, e); }},
    {"faults", "fail_connect", [](Scenario& s, std::string_view v, std::string* e) { return boolean(v, s.fail_connect, e); }},
    {"faults", "unplug_after_pieces",
     [](Scenario& s, std::string_view v, std::string* e) {
       long n = 0;
       if (!number(v, 1, 1000000, 10, n)) return fail(e, "unplug_after_pieces is a number from 1");
       s.unplug_after_pieces = int(n);
       return true;
     }},
};

// The section and key of a row must name a row of SETTINGS, or apply_setting refuses them. Rows
// with a fixed "yes" or "no" describe flags that need no argument. --chips and --fault leave the
// key empty because their argument brings its own, as KEY=VALUE.
const std::vector<ScenarioFlag> FLAGS = {
    {"--firmware", "device", "firmware", {}, "W1:W2   firmware version words in hex (default ADC0:2006)"},
    {"--updated-firmware", "device", "updated_firmware", {}, "W1:W2   version reported after a firmware update"},
    {"--report-time", "device", "report_time", {}, "MS|full-speed   time each report takes (default 0)"},
    {"--clock-hz", "device", "clock_hz", {}, "HZ   the target's clock for runs, e.g. 20000000 (default 0: unpaced)"},
    {"--chip-absent", "chip", "present", "no", "no chip in the socket"},
    {"--chip-mode", "chip", "mode", {}, "8K|4K|2K|1K|512   mode of the burned positions"},
    {"--chip-positions", "chip", "positions", {}, "N,N...   positions already burned"},
    {"--chip-config", "chip", "config", {}, "W0,W1,W2   the chip's configuration words in hex"},
    {"--chip-file", "chip", "file", {}, "FILE   keep the chip in FILE between runs"},
    {"--keep-removed", "chips", "keep_removed", {}, "DIR   keep every chip taken out as a chip file in DIR"},
    {"--chips", "chips", {}, {}, "KEY=VALUE   the chips that follow, e.g. fail_verify_every=7, swap_after=200"},
    {"--stimulus", "target", "stimulus", {}, "FILE   drive the target's pins from FILE (text or VCD)"},
    {"--vcd", "target", "vcd", {}, "FILE   write the target's pins to FILE as a waveform trace (VCD)"},
    {"--refuse-open", "faults", "refuse_open", "yes", "refuse every open (sharing violation)"},
    {"--fail-uart", "faults", "fail_uart", "yes", "fail the UART configuration"},
    {"--fail-connect", "faults", "fail_connect", "yes", "fail the connect command"},
    {"--unplug-after", "faults", "unplug_after_pieces", {}, "N   unplug after N data pieces"},
    {"--fault", "faults", {}, {}, "STEP=silent|STATUS   e.g. block.2=43, otp_init=39, boot_close=silent"},
};

}  // namespace

bool ChipRhythm::has(int number) const {
  // Either rule is enough: with every = 7 and chips = {3}, chips 3, 7, 14 and 21 match. Testing
  // every > 0 first keeps the remainder from dividing by zero. Numbers start at 1; 0 would match
  // any repetition.
  return (every > 0 && number % every == 0) || std::find(chips.begin(), chips.end(), number) != chips.end();
}

// Null means that the step has no fault. Otherwise the pointer leads into the scenario's own
// faults, so the scenario must outlive its use.
const FaultAction* Scenario::fault(Step step, int number) const {
  const auto it = faults.find({step, number});
  return it == faults.end() ? nullptr : &it->second;
}

bool apply_setting(Scenario& s, std::string_view section, std::string_view key, std::string_view value,
                   std::string* error) {
  // The plain keys of [faults], such as refuse_open, must be tried before the step names, because
  // fault_step rejects any key that is not a step.
  if (section == "faults" && !key.empty()) {
    for (const Setting& setting : SETTINGS)
      if (setting.section == section && setting.key == key) return setting.set(s, value, error);
    return fault_step(s, key, value, error);
  }
  // Remembering whether the section matched anywhere lets the error tell a misspelt section from a
  // misspelt key.
  bool known_section = false;
  for (const Setting& setting : SETTINGS) {
    known_section = known_section || setting.section == section;
    if (setting.section == section && setting.key == key) return setting.set(s, value, error);
  }
  if (!known_section) return fail(error, "unknown section [" + std::string(section) + "]");
  return fail(error, "unknown key '" + std::string(key) + "' in [" + std::string(section) + "]");
}

// Settings take effect line by line, so after a failure the scenario keeps those from the lines
// before it. The error starts with origin and the line number, counted from 1 and including blank
// and comment lines.
bool parse_scenario(std::string_view text, std::string_view origin, Scenario& scenario, std::string* error) {
  std::string section;
  int line_number = 0;
  std::string reason;
  while (!text.empty()) {
    ++line_number;
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline: end is then text.size(), and the limit keeps remove_prefix
    // from going one past the end.
    text.remove_prefix(std::min(end + 1, text.size()));
    // A comment may start anywhere in a line, so a value such as a file name cannot contain # or
    // ;.
    if (const size_t hash = line.find_first_of("#;"); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) continue;
    const auto where = [&] { return std::string(origin) + ":" + std::to_string(line_number) + ": "; };
    if (line.front() == '[') {
      // A lone "[" fails here too, as its last character is not "]". The line therefore has at
      // least two characters below, and size() - 2 cannot wrap around.
      if (line.back() != ']') return fail(error, where() + "a section line is [name]");
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(error, where() + "expected KEY = VALUE, not '" + std::string(line) + "'");
    if (section.empty()) return fail(error, where() + "a setting before any [section]");
    // The split is at the first "=", so a value may contain further ones. The setters know nothing
    // of lines; their message comes back in reason and gets its place in front here.
    if (!apply_setting(scenario, section, trim(line.substr(0, eq)), trim(line.substr(eq + 1)), &reason))
      return fail(error, where() + reason);
  }
  return true;
}

bool load_scenario(const std::string& path, Scenario& scenario, std::string* error) {
  // A folder would read as an empty scenario and a FIFO would wait for a writer forever.
  if (exists_but_not_regular(path)) return fail(error, path + ": not a regular file");
  std::ifstream in(platform::native_path(path), std::ios::binary);
  if (!in) return fail(error, path + ": cannot be read");
  std::ostringstream text;
  // An empty file inserts nothing and sets the fail state of text, but str() still gives an empty
  // string, which parses as a scenario without settings.
  text << in.rdbuf();
  if (!parse_scenario(text.str(), path, scenario, error)) return false;
  // The files a scenario names are found beside it.
  const size_t slash = path.rfind('/');
  // With path "cases/a.ini", a chip_file of "chip.txt" becomes "cases/chip.txt"; absolute names
  // stay, as does everything when path has no slash. The loop rewrites whatever the four fields
  // hold, including a relative name set before the load, so names relative to another folder must
  // be applied afterwards.
  for (std::string* file : {&scenario.chip_file, &scenario.keep_removed, &scenario.stimulus_file, &scenario.vcd_file})
    if (!file->empty() && file->front() != '/' && slash != std::string::npos) *file = path.substr(0, slash + 1) + *file;
  return true;
}

const std::vector<ScenarioFlag>& scenario_flags() { return FLAGS; }

// The match is exact, dashes included. The pointer leads into FLAGS, which lasts as long as the
// program.
const ScenarioFlag* find_scenario_flag(std::string_view flag) {
  for (const ScenarioFlag& f : FLAGS)
    if (f.flag == flag) return &f;
  return nullptr;
}

namespace {

void give_chip_properties(const Scenario& s, int number, OtpChip& chip) {
  // mark_burned clears every program word and sets the mode to 8K, so this replaces whatever mode
  // the chip had.
  if (s.not_blank.has(number)) chip.mark_burned({OtpMode::K8, 0});
  if (s.fail_verify.has(number)) chip.stuck_word = s.fail_verify_word;
}

}  // namespace

// Applies only the properties that go by chip number. The [chip] settings and the chip file have
// no effect here; they belong to build_chip.
OtpChip scenario_chip(const Scenario& s, int number) {
  OtpChip chip;
  give_chip_properties(s, number, chip);
  return chip;
}

bool build_chip(const Scenario& s, OtpChip& chip, std::string* error) {
  if (!s.chip_file.empty()) {
    switch (load_chip_file(s.chip_file, chip, error)) {
      // A chip loaded from its file is taken as it is: presence, mode, positions, configuration
      // and chip-number properties from the scenario are not applied over it. Only a missing file
      // leads on to building one from the settings.
      case ChipFileResult::Loaded: return true;
      case ChipFileResult::Bad: return false;
      case ChipFileResult::Missing: break;
    }
  }
  chip = OtpChip();
  chip.present = s.chip_present;
  // The configuration is set before the positions are burned because mark_burned derives each
  // information row from it; the rows then carry the given bits outside the place fields.
  if (s.chip_config) chip.config = *s.chip_config;
  // Mode and positions are accepted only together: a position has no address without a mode, and a
  // blank chip has no mode to speak of.
  if (!s.chip_positions.empty() && !s.chip_mode) return fail(error, "chip positions need a chip mode");
  if (s.chip_mode && s.chip_positions.empty()) return fail(error, "a chip mode needs the positions burned in it");
  for (int p : s.chip_positions) {
    const image::OtpMode& m = mode_info(*s.chip_mode);
    // 2K mode has four positions, so 4 is refused although the setter let it through. SLOTS caps
    // modes with more positions than there are information rows.
    if (p >= std::min<int>(m.positions, OtpChip::SLOTS))
      return fail(error, "mode " + std::string(m.name) + " has no position " + std::to_string(p));
    chip.mark_burned({*s.chip_mode, p});
  }
  if (s.chip_config) chip.config = *s.chip_config;  // as given, over what the positions imply
  // This chip counts as number 1, so fail_verify = 1 or an every of 1 applies to it. It comes
  // last, so a not_blank chip has its place fields encoded over the given configuration.
  if (chip.present) give_chip_properties(s, 1, chip);
  return true;
}

}  // namespace emu
