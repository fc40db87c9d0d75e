// vuv-image: loads an emulation file exactly as vuv does and prints what it found.

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/download_buffer.h"
#include "image/program_image.h"

namespace {

constexpr const char* USAGE = "usage: vuv-image FILE [--json] [--words]\n";
constexpr const char* NO_POSITION_WARNING =
    "vuv-image: warning: the configuration words select no burn position; vuv refuses to burn this file\n";

// Exit codes.
constexpr int LOADED = 0, NOT_LOADED = 1, BAD_USAGE = 2, NO_BURN_POSITION = 3;

struct Options {
  std::string file;
  bool json = false;
  bool words = false;
};

const char* status_name(image::LoadStatus status) {
  switch (status) {
    case image::LoadStatus::loaded: return "ok";
    case image::LoadStatus::no_path: return "no_path";
    case image::LoadStatus::open_failed: return "open_failed";
    case image::LoadStatus::malformed: return "malformed";
    case image::LoadStatus::too_long: return "too_long";
    case image::LoadStatus::not_a_file: return "not_a_file";
    case image::LoadStatus::too_large: return "too_large";
  }
  return "?";
}

// The pane's lines without their line ends.
std::vector<std::string> log_lines(const logging::LogPane& pane) {
  std::vector<std::string> lines;
  std::string text = pane.text();
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Everything a load shows, in the order it is printed.
struct Report {
  std::vector<std::string> log;
  image::LoadStatus status;
  const image::ProgramImage* program;
  uint16_t cksum = 0;
};

// Words as a JSON array of "0x...." strings.
std::string json_words(const std::vector<uint16_t>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? ",\"0x" : "\"0x") + hex4(words[i]) + "\"";
  return out + "]";
}

std::vector<uint16_t> program_words(const image::ImageBuffer& buffer) {
  std::vector<uint16_t> words(image::PROGRAM_WORDS);
  for (size_t w = 0; w < words.size(); ++w) words[w] = buffer.word(w);
  return words;
}

void print_json(const Report& r, const Options& options) {
  std::string out = "{\"log\":[";
  for (size_t i = 0; i < r.log.size(); ++i) out += (i ? "," : "") + json_string(r.log[i]);
  out += std::string("],\"result\":\"") + status_name(r.status) + "\"";
  if (r.status == image::LoadStatus::loaded) {
    const image::ProgramImage& p = *r.program;
    out += ",\"config_words\":" + json_words({p.config_words().begin(), p.config_words().end()});
    out += ",\"labels\":[";
    const auto& labels = p.config().labels;
    for (size_t i = 0; i < labels.size(); ++i)
      out += std::string(i ? "," : "") + "{\"control\":" + std::to_string(labels[i].control) +
             ",\"text\":" + json_string(labels[i].text) + "}";
    out += "],\"otp_size\":" + std::to_string(p.otp_size());
    if (p.burn_position_known()) out += ",\"burn_offset\":\"0x" + hex4(p.burn_offset()) + "\"";
    out += ",\"info_block\":" + json_words({p.info_block().begin(), p.info_block().end()});
    out += ",\"cksum\":\"0x" + hex4(r.cksum) + "\"";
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
  for (const image::ConfigLabel& label : p.config().labels) std::printf("%d %s\n", label.control, label.text.c_str());
  std::printf("otp_size: %u\n", p.otp_size());
  if (p.burn_position_known()) std::printf("burn_offset: 0x%04x\n", p.burn_offset());
  std::printf("info_block:\n");
  print_rows({p.info_block().begin(), p.info_block().end()}, image::INFO_BLOCK_WORD);
  std::printf("CKSUM: 0x%04x\n", r.cksum);
  if (options.words) {
    std::printf("words:\n");
    print_rows(program_words(p.buffer()), 0);
  }
}

bool parse(int argc, char** argv, Options& options) {
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--words") {
      options.words = true;
    } else if (arg.starts_with("--") || have_file) {
      return false;
    } else {
      options.file = arg;
      have_file = true;
    }
  }
  return have_file;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (!parse(argc, argv, options)) {
    std::fputs(USAGE, stderr);
    return BAD_USAGE;
  }

  auto buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program(*buffer);
  logging::TextLogPane pane;
  Report report{{}, program.load(options.file, pane), &program};
  report.log = log_lines(pane);
  if (report.status == image::LoadStatus::loaded) {
    std::array<uint8_t, image::PROGRAM_WORDS> no_breakpoints{};
    auto download = std::make_unique<image::DownloadBuffer>();
    report.cksum = image::build_download_buffer(program.buffer(), no_breakpoints, *download);
  }
  if (options.json)
    print_json(report, options);
  else
    print_text(report, options);
  if (report.status != image::LoadStatus::loaded) return NOT_LOADED;
  if (!program.burn_position_known()) {
    std::fflush(stdout);
    std::fputs(NO_POSITION_WARNING, stderr);
    return NO_BURN_POSITION;
  }
  return LOADED;
}
