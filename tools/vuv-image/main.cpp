// vuv-image: loads an emulation file exactly as vuv does and prints what it found.

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "image/download_buffer.h"
#include "image/program_image.h"
#include "programming/transfers.h"

namespace {

constexpr const char* TOOL = "vuv-image";
constexpr const char* USAGE =
    "usage: vuv-image FILE [--json] [--words] [-q | -v]\n"
    "Loads an emulation file (Intel HEX) exactly as vuv does and prints what a download would\n"
    "burn: the configuration, the mode and position, the information block and the checksum.\n"
    "\n"
    "  --json      one JSON object (docs/cli.md, schema 1) instead of text\n"
    "  --words     also print the 8,192 program words\n"
    "  -q          print nothing; the exit status tells the result\n"
    "  -v          accepted as by every tool; the text already shows everything found\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 the file loads and selects a burn position; 2 usage error; 3 the file does\n"
    "not load, has records with a wrong checksum, or its configuration words select no burn\n"
    "position (vuv refuses to burn it); the reason and the HEX line go to stderr; 6 a fault of\n"
    "vuv-image's own.\n";

enum class Verbosity { quiet, normal, verbose };

struct Options {
  std::string file;
  bool json = false;
  bool words = false;
  Verbosity verbosity = Verbosity::normal;
};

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
  // The input faults that make the exit status 3, each one line for stderr.
  std::vector<std::string> faults;
};

std::string json_numbers(const std::vector<int>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out + "]";
}

template <class Words>
std::string json_words(const Words& words) {
  return json_numbers(std::vector<int>(words.begin(), words.end()));
}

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
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {"", trim(text)};
  return {trim(text.substr(0, colon)), trim(text.substr(colon + 1))};
}

void print_json(const Report& r, const Options& options) {
  const image::HexResult& hex = r.program->hex_result();
  std::string out = "{\"schema\":1,\"tool\":\"vuv-image\",\"file\":" + cli::json_string(options.file);
  out += std::string(",\"result\":\"") + status_name(r.status) + "\"";
  out += ",\"log\":[";
  for (size_t i = 0; i < r.log.size(); ++i) out += (i ? "," : "") + cli::json_string(r.log[i]);
  out += "]";
  if (hex.error != image::HexError::none)
    out += ",\"error\":{\"line\":" + std::to_string(hex.error_line) + ",\"reason\":" + cli::json_string(hex.error_reason) + "}";
  out += ",\"bad_checksum_lines\":" + json_numbers(hex.bad_checksum_lines);
  out += ",\"outside_lines\":" + json_numbers(hex.outside_lines);
  if (r.status == image::LoadStatus::loaded) {
    const image::ProgramImage& p = *r.program;
    out += ",\"config_words\":" + json_words(p.config_words());
    out += ",\"config\":[";
    const auto& labels = p.config().labels;
    for (size_t i = 0; i < labels.size(); ++i) {
      const auto [name, value] = split_label(labels[i].text);
      out += std::string(i ? "," : "") + "{\"name\":" + cli::json_string(name) + ",\"value\":" + cli::json_string(value) +
             ",\"text\":" + cli::json_string(labels[i].text) + "}";
    }
    out += "],\"mode\":" + cli::json_string(programming::mode_name(p.otp_size()));
    out += ",\"otp_size\":" + std::to_string(p.otp_size());
    out += std::string(",\"burn_position_known\":") + (p.burn_position_known() ? "true" : "false");
    if (p.burn_position_known()) {
      out += ",\"position\":" + std::to_string(programming::position_of(p.otp_size(), p.burn_offset()));
      out += ",\"burn_offset\":" + std::to_string(p.burn_offset());
    }
    out += ",\"info_block\":" + json_words(p.info_block());
    out += ",\"cksum\":" + std::to_string(r.cksum);
    if (options.words) out += ",\"words\":" + json_words(program_words(p.buffer()));
  }
  out += "}\n";
  std::fputs(out.c_str(), stdout);
}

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
  std::printf("ok\n");
  const image::ProgramImage& p = *r.program;
  const image::ConfigWords& cw = p.config_words();
  std::printf("config_words: 0x%04x 0x%04x 0x%04x\n", cw[0], cw[1], cw[2]);
  for (const image::ConfigLabel& label : p.config().labels) std::printf("%s\n", label.text.c_str());
  std::printf("otp_size: %u\n", p.otp_size());
  if (p.burn_position_known()) {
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

// The file's faults, each naming the file and, where there is one, the HEX line.
std::vector<std::string> input_faults(const Options& options, const Report& r) {
  std::vector<std::string> faults;
  const image::HexResult& hex = r.program->hex_result();
  const std::string& file = options.file;
  if (hex.error != image::HexError::none)
    faults.push_back(file + ":" + std::to_string(hex.error_line) + ": " + hex.error_reason);
  else if (r.status != image::LoadStatus::loaded)
    faults.push_back(file + ": " + (r.log.empty() ? status_name(r.status) : r.log.back()));
  for (int line : hex.bad_checksum_lines) faults.push_back(file + ":" + std::to_string(line) + ": wrong record checksum");
  if (r.status == image::LoadStatus::loaded && !r.program->burn_position_known())
    faults.push_back(file + ": the configuration words select no burn position; vuv refuses to burn this file");
  return faults;
}

// Returns -1 when the options are sound, else the exit status (help, version, usage error).
int parse(int argc, char** argv, Options& options) {
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return cli::EXIT_OK;
    }
    if (arg == "--version") {
      cli::print_version(TOOL);
      return cli::EXIT_OK;
    }
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--words") {
      options.words = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.verbosity = Verbosity::quiet;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbosity = Verbosity::verbose;
    } else if (arg.starts_with("-") && arg != "-") {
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
  }
  report.faults = input_faults(options, report);
  if (options.json)
    print_json(report, options);
  else if (options.verbosity != Verbosity::quiet)
    print_text(report, options);
  std::fflush(stdout);
  if (options.verbosity != Verbosity::quiet)
    for (const std::string& fault : report.faults) std::fprintf(stderr, "vuv-image: %s\n", fault.c_str());
  return report.faults.empty() ? cli::EXIT_OK : cli::EXIT_INPUT;
}

}  // namespace

int main(int argc, char** argv) { return cli::run_main(TOOL, argc, argv, image_main); }
