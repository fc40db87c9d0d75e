#include "image/program_image.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "app/log.h"
#include "image/hex_parser.h"

namespace image {
namespace {

constexpr size_t CONFIG_WORD = INFO_BLOCK_WORD;
constexpr uint16_t CRYPTEN_BIT = 0x0010;  // always set in what the chip receives
constexpr size_t BLOCK_CONFIG_WORD = 6;
constexpr size_t BLOCK_SUM_FIRST = 4, BLOCK_SUM_LAST = 14;
constexpr size_t BLOCK_CHECKSUM_WORD = 15;

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> data;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    data.insert(data.end(), chunk, chunk + in.gcount());
  // A directory opens but cannot be read.
  if (in.bad()) return std::nullopt;
  return data;
}

void log_checksum_warnings(const std::vector<int>& lines, platform::LogPane& log) {
  size_t listed = std::min(lines.size(), CHECKSUM_WARNINGS_LISTED);
  for (size_t i = 0; i < listed; ++i) ui_log(log, "HEX文件校验和错误! 第%d行", lines[i]);
  if (lines.size() > listed) ui_log(log, "HEX文件校验和错误! 另有%zu行", lines.size() - listed);
}

}  // namespace

InfoBlock initial_info_block() {
  InfoBlock block;
  block.fill(0x3FFF);
  block[0] = 0x2C41;
  block[1] = 0x2231;
  block[2] = 0x1B43;
  block[3] = 0x1832;
  block[BLOCK_CHECKSUM_WORD] = 0x1111;
  return block;
}

LoadStatus ProgramImage::load(const std::string& path, platform::LogPane& log) {
  if (path.empty()) return LoadStatus::no_path;
  std::optional<std::vector<uint8_t>> text = read_file(path);
  if (!text) {
    buffer_.fill(0xFF);
    ui_log(log, "File Open Fail %s", path.c_str());
    return LoadStatus::open_failed;
  }
  ui_log(log, "Open File:%s\n", path.c_str());
  return load_hex(*text, log);
}

LoadStatus ProgramImage::load_hex(std::span<const uint8_t> text, platform::LogPane& log) {
  buffer_.fill(0xFF);
  HexResult result = parse_hex(text, buffer_);
  log_checksum_warnings(result.bad_checksum_lines, log);
  switch (result.error) {
    case HexError::malformed:
      ui_log(log, "Error Hex file !!!!");
      return LoadStatus::malformed;
    case HexError::too_long:
      ui_log(log, "Error Hex file length !!!!");
      return LoadStatus::too_long;
    case HexError::none:
      break;
  }
  finish(log);
  return LoadStatus::loaded;
}

void ProgramImage::finish(platform::LogPane& log) {
  for (size_t i = 0; i < config_words_.size(); ++i) config_words_[i] = buffer_.word(CONFIG_WORD + i);
  config_words_[2] |= CRYPTEN_BIT;

  for (size_t i = 0; i < config_words_.size(); ++i) info_block_[BLOCK_CONFIG_WORD + i] = config_words_[i] & WORD_MASK;
  uint16_t sum = 0;
  for (size_t i = BLOCK_SUM_FIRST; i <= BLOCK_SUM_LAST; ++i) sum = uint16_t(sum + info_block_[i]);
  info_block_[BLOCK_CHECKSUM_WORD] = uint16_t(WORD_MASK - (sum & WORD_MASK));
  for (size_t i = 0; i < info_block_.size(); ++i) buffer_.set_word(INFO_BLOCK_WORD + i, info_block_[i]);

  ConfigDecoding decoded = decode_config(config_words_, config_);
  config_ = std::move(decoded.view);
  if (!decoded.log_line.empty()) ui_log(log, "%s", decoded.log_line.c_str());

  for (size_t w = 0; w < ImageBuffer::WORDS; ++w) buffer_.set_word(w, buffer_.word(w) & WORD_MASK);
}

}  // namespace image
