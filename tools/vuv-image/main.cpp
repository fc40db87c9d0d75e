// vuv-image: loads an emulation file exactly as vuv does and prints what it found.

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "image/download_buffer.h"
#include "image/otp_modes.h"
#include "image/program_image.h"
#include "i18n/i18n.h"
#include "programming/burn_policy.h"
#include "programming/reasons.h"
#include "programming/transfers.h"

namespace {

constexpr const char* TOOL = "vuv-image";
constexpr const char* USAGE =
    "usage: vuv-image FILE [--json] [--words] [--lang zh|en] [-q | -v]\n"
    "Loads an emulation file (Intel HEX) exactly as vuv does and prints what a download would\n"
    "burn: the configuration, the mode and position, the information block and the checksum.\n"
    "\n"
    "  --json      one JSON object (docs/cli.md, schema 1) instead of text\n"
    "  --words     also print the 8,192 program words\n"
    "  --lang zh|en  the language of the log lines and reasons (default: the system's)\n"
    "  -q          print nothing but errors; the exit status tells the result\n"
    "  -v          accepted as by every tool; the text already shows everything found\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 the file loads and may be burned; 2 usage error; 3 the file does not load,\n"
    "or vuv refuses to burn it (records with a wrong checksum, configuration words missing or\n"
    "selecting no burn position, a mode the chip cannot finish, nothing to burn in the words the\n"
    "mode burns, program words beyond them); the reason and the HEX line go to stderr; 6 a fault\n"
    "of vuv-image's own.\n";

using cli::Verbosity;

struct Options {
  std::string file;
  bool json = false;
  bool words = false;
  Verbosity verbosity = Verbosity::normal;
};

// The strings are output: "result" in the JSON and the word after "failed:" in the text. The
// switch has no default, so a compiler that warns about unhandled enumerators can point at a newly
// added status; "?" is left for a value outside the list.
const char* status_name(image::LoadStatus status) {
  switch (status) {
    case image::LoadStatus::loaded: return "loaded";
    case image::LoadStatus::no_path: return "no_path";
    case image::LoadStatus::open_failed: return "open_failed";
    case image::LoadStatus::malformed: return "malformed";
    case image::LoadStatus::too_long: return "too_long";
    case image::LoadStatus::not_a_file: return "not_a_file";
    case image::LoadStatus::too_large: return "too_large";
  }
  return "?";
}

// Four lower-case digits, zero-padded: 0x2a gives "002a". The mask drops higher bits, so 0x12345
// gives "2345" and the text with its terminator fits the buffer.
std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

// Everything a load shows.
struct Report {
  std::vector<std::string> log;
  image::LoadStatus status;
  const image::ProgramImage* program;
  uint16_t cksum = 0;
  // The input faults that make the exit status 3, each one line for stderr, and the reason code
  // of the first ("" when there is none).
  std::vector<std::string> faults;
  std::string reason_code;
  // The first program word at or above otp_size that is not erased: the download never sends
  // it (0 when there is none).
  size_t not_burned_from = 0;
};

// Whether the file names a place it burns to: a position its configuration words select, in a
// mode the chip can finish (a refused mode has a place only on paper).
bool position_named(const image::ProgramImage& p) {
  return p.burn_position_known() && image::otp_mode_of_field(image::mode_field(p.config_words())).burns;
}

// The label of the burn position; "--" when the file names none, as the window shows it.
std::string label_text(const image::ProgramImage& p, const std::string& text) {
  if (!position_named(p) && text.starts_with("OTP_KMOD")) return "OTP_KMOD: --";
  return text;
}

std::string json_numbers(const std::vector<int>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out + "]";
}

template <class Words>
std::string json_words(const Words& words) {
  return json_numbers(std::vector<int>(words.begin(), words.end()));
}

// The index is a word address, so element w is what the buffer holds at word w.
std::vector<uint16_t> program_words(const image::ImageBuffer& buffer) {
  std::vector<uint16_t> words(image::PROGRAM_WORDS);
  for (size_t w = 0; w < words.size(); ++w) words[w] = buffer.word(w);
  return words;
}

// A label "NAME: value" as its name and value; a label without ':' is all value.
std::pair<std::string, std::string> split_label(const std::string& text) {
  auto trim = [](std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  // Splits at the first colon only, so a value may contain more: "A: b:c" becomes "A" and "b:c".
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {"", trim(text)};
  return {trim(text.substr(0, colon)), trim(text.substr(colon + 1))};
}

void print_json(const Report& r, const Options& options) {
  const image::HexResult& hex = r.program->hex_result();
  nlohmann::ordered_json out = {{"schema", 1}, {"tool", TOOL}, {"file", options.file}, {"result", status_name(r.status)}};
  out["reason_code"] = r.reason_code;
  out["log"] = r.log;
  if (hex.error != image::HexError::none) out["error"] = {{"line", hex.error_line}, {"reason", hex.error_reason}};
  out["bad_checksum_lines"] = hex.bad_checksum_lines;
  out["outside_lines"] = hex.outside_lines;
  if (r.status == image::LoadStatus::loaded) {
    const image::ProgramImage& p = *r.program;
    out["config_words"] = p.config_words();
    nlohmann::ordered_json config = nlohmann::ordered_json::array();
    for (const image::ConfigLabel& label : p.config().labels) {
      const std::string text = label_text(p, label.text);
      const auto [name, value] = split_label(text);
      config.push_back({{"name", name}, {"value", value}, {"text", text}});
    }
    out["config"] = std::move(config);
    out["mode"] = programming::mode_name(p.otp_size());
    out["otp_size"] = p.otp_size();
    if (r.not_burned_from) out["words_not_burned_from"] = r.not_burned_from;
    out["burn_position_known"] = position_named(p);
    if (position_named(p)) {
      out["position"] = programming::position_of(p.otp_size(), p.burn_offset());
      out["burn_offset"] = p.burn_offset();
    }
    out["info_block"] = p.info_block();
    out["cksum"] = r.cksum;
    if (options.words) out["words"] = program_words(p.buffer());
  }
  cli::print_json(out);
}

// Eight words a row, each row led by the word address of its first word: from 0 the second row
// starts with "0008:". The inner bound on words.size() lets the last row be short.
void print_rows(const std::vector<uint16_t>& words, size_t first_address) {
  for (size_t i = 0; i < words.size(); i += 8) {
    std::printf("%s:", hex4(unsigned(first_address + i)).c_str());
    for (size_t j = i; j < i + 8 && j < words.size(); ++j) std::printf(" %s", hex4(words[j]).c_str());
    std::printf("\n");
  }
}

void print_text(const Report& r, const Options& options) {
  for (const std::string& line : r.log) std::printf("%s\n", line.c_str());
  if (r.status != image::LoadStatus::loaded) {
    std::printf("failed: %s\n", status_name(r.status));
    return;
  }
  // What was found is shown either way; "ok" only for a file that may be burned.
  if (r.faults.empty()) std::printf("ok\n");
  else std::printf("refused: %s\n", r.reason_code.c_str());
  const image::ProgramImage& p = *r.program;
  const image::ConfigWords& cw = p.config_words();
  std::printf("config_words: 0x%04x 0x%04x 0x%04x\n", cw[0], cw[1], cw[2]);
  for (const image::ConfigLabel& label : p.config().labels) std::printf("%s\n", label_text(p, label.text).c_str());
  std::printf("otp_size: %u\n", p.otp_size());
  if (r.not_burned_from) std::printf("words_not_burned_from: 0x%04zx\n", r.not_burned_from);
  if (position_named(p)) {
    std::printf("mode: %s position %d\n", programming::mode_name(p.otp_size()),
                programming::position_of(p.otp_size(), p.burn_offset()));
    std::printf("burn_offset: 0x%04x\n", p.burn_offset());
  }
  std::printf("info_block:\n");
  print_rows({p.info_block().begin(), p.info_block().end()}, image::INFO_BLOCK_WORD);
  std::printf("CKSUM: 0x%04x\n", r.cksum);
  if (options.words) {
    std::printf("words:\n");
    print_rows(program_words(p.buffer()), 0);
  }
}

// The file's faults, each naming the file and, where there is one, the HEX line, with the
// reason code of the burn rule that vuv, vuv-burn and a debugger's write follow.
void find_faults(const Options& options, Report& r) {
  const image::HexResult& hex = r.program->hex_result();
  const std::string& file = options.file;
  if (r.status != image::LoadStatus::loaded) {
    r.faults.push_back(cli::load_fault(file, r.status, hex));
    r.reason_code = programming::reason_code(programming::Refusal::file_not_loaded);
    return;
  }
  // Reached only for a loaded file. A burnable verdict leaves faults and reason_code empty, which
  // image_main turns into the success status.
  const programming::Verdict verdict = programming::judge_file(*r.program, r.status, file);
  if (verdict.burnable()) return;
  r.reason_code = programming::reason_code(verdict.refusal);
  if (verdict.refusal != programming::Refusal::bad_checksum) return r.faults.push_back(verdict.line);
  // Every record in doubt, not only the first.
  for (int line : hex.bad_checksum_lines) r.faults.push_back(file + ":" + std::to_string(line) + ": wrong record checksum");
}

// Returns -1 when the options are sound, else the exit status (help, version, usage error).
int parse(int argc, char** argv, Options& options) {
  // Kept apart from options.file so that an empty argument still counts as the one FILE.
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Acts at once: arguments after it are not examined, while a bad one before it has already
    // ended the run.
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return cli::EXIT_OK;
    }
    if (arg == "--version") {
      cli::print_version(TOOL);
      return cli::EXIT_OK;
    }
    if (arg == "--json" || arg == "--words") {
      (arg == "--json" ? options.json : options.words) = true;
      continue;
    }
    std::string error;
    // Takes i by address, so it can step past an option's value.
    const cli::Taken taken = cli::common_option(argc, argv, &i, &options.verbosity, &error);
    if (taken == cli::Taken::usage_error) return cli::usage_error(TOOL, error);
    if (taken == cli::Taken::yes) continue;
    // A lone "-" is not an option here; it goes on to be taken as the file name.
    if (arg.starts_with("-") && arg != "-") {
      return cli::usage_error(TOOL, "unknown option " + std::string(arg));
    } else if (have_file) {
      return cli::usage_error(TOOL, "one FILE only (got '" + options.file + "' and '" + std::string(arg) + "')");
    } else {
      options.file = arg;
      have_file = true;
    }
  }
  if (!have_file) return cli::usage_error(TOOL, "no FILE");
  return -1;
}

int image_main(int argc, char** argv) {
  // Log lines and reasons in the user's language, as vuv shows them.
  i18n::set_language(i18n::system_language());
  Options options;
  if (const int status = parse(argc, argv, options); status >= 0) return status;

  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  logging::TextLogPane pane;
  Report report{{}, program.load(options.file, pane), &program};
  report.log = cli::log_lines(pane.text());
  if (report.status == image::LoadStatus::loaded) {
    std::array<uint8_t, image::PROGRAM_WORDS> no_breakpoints{};
    auto download = std::make_unique<image::DownloadBuffer>();
    report.cksum = image::build_download_buffer(program.buffer(), no_breakpoints, *download);
    report.not_burned_from = programming::first_word_not_burned(program);
  }
  find_faults(options, report);
  if (options.json)
    print_json(report, options);
  else if (options.verbosity != Verbosity::quiet)
    print_text(report, options);
  std::fflush(stdout);
  // -q leaves the errors.
  for (const std::string& fault : report.faults) std::fprintf(stderr, "vuv-image: %s\n", fault.c_str());
  return report.faults.empty() ? cli::EXIT_OK : cli::EXIT_INPUT;
}

}  // namespace

int main(int argc, char** argv) { return cli::run_main(TOOL, argc, argv, image_main); }
