/*
 * Turns an emulation file into the masked program image, the information block and the decoded
 * configuration. load reads the bytes and hands them to load_hex, which erases the shared buffer,
 * parses the records into it and calls finish only when the parser reports no error. finish must
 * take the configuration words from the buffer before it writes the information block over the
 * same place. Failures other than an empty path go through failed, so the old configuration stays
 * readable but its burn position no longer counts as known.
 */
#include "image/program_image.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "image/hex_parser.h"

namespace image {
namespace {

constexpr size_t CONFIG_WORD = INFO_BLOCK_WORD;
constexpr uint16_t CRYPTEN_BIT = 0x0010;  // always set in what the chip receives
constexpr size_t BLOCK_CONFIG_WORD = 6;
constexpr size_t BLOCK_SUM_FIRST = 4, BLOCK_SUM_LAST = 14;
constexpr size_t BLOCK_CHECKSUM_WORD = 15;

// The first CHECKSUM_WARNINGS_LISTED lines one by one, the rest counted on one line.
void log_line_warnings(const std::vector<int>& lines, const char* each, const char* rest, logging::LogPane& log) {
  // With 13 lines, ten are logged singly and the last message reports 3.
  size_t listed = std::min(lines.size(), CHECKSUM_WARNINGS_LISTED);
  for (size_t i = 0; i < listed; ++i) ui_log(log, each, lines[i]);
  if (lines.size() > listed) ui_log(log, rest, lines.size() - listed);
}

// A word counts as written when both its bytes are.
void log_missing_config(uint8_t written, logging::LogPane& log) {
  if (written == ALL_CONFIG_BYTES) return;
  if (written == 0) {
    ui_log(log, "%s", NO_CONFIG_TEXT);
    return;
  }
  std::string missing;
  for (size_t w = 0; w < CONFIG_BYTES / 2; ++w) {
    char word[8];
    std::snprintf(word, sizeof word, "%04zX", CONFIG_WORD + w);
    // Two bits per word, low byte first: written = 0b000111 gives 3 for word 0x2000 but 1 for
    // 0x2001 and 0 for 0x2002, so the last two are listed.
    if ((written >> (2 * w) & 3) != 3) missing += std::string(" 0x") + word;
  }
  ui_log(log, PART_CONFIG_TEXT, missing.c_str());
}

}  // namespace

LoadStatus read_regular_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>& data) {
  // Going through u8string makes the path be read as UTF-8 on every platform; a plain std::string
  // would be taken in the platform's narrow encoding.
  const std::filesystem::path file(std::u8string(path.begin(), path.end()));
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
    return LoadStatus::open_failed;
  if (!std::filesystem::is_regular_file(status)) return LoadStatus::not_a_file;
  // A failed size query is not fatal, because the read loop enforces the limit again.
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (!error && size > max_bytes) return LoadStatus::too_large;

  std::ifstream in(file, std::ios::binary);
  if (!in) return LoadStatus::open_failed;
  // The file may grow after its size was read: what the read returns is checked again.
  char chunk[65536];
  // The last, short chunk sets the fail state yet still delivers bytes, hence the gcount test:
  // 70,000 bytes arrive as 65,536, then 4,464, then 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    // Bytes are appended, so anything already in data counts towards max_bytes.
    data.insert(data.end(), chunk, chunk + in.gcount());
    if (data.size() > max_bytes) return LoadStatus::too_large;
  }
  if (in.bad()) return LoadStatus::open_failed;
  return LoadStatus::loaded;
}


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

LoadStatus ProgramImage::load(const std::string& path, logging::LogPane& log) {
  if (path.empty()) return LoadStatus::no_path;
  // Cleared before reading, so that a file that cannot be read does not leave the previous file's
  // findings behind.
  hex_result_ = {};
  std::vector<uint8_t> text;
  const LoadStatus read = read_regular_file(path, MAX_EMULATION_FILE_BYTES, text);
  if (read != LoadStatus::loaded) {
    buffer_.fill(0xFF);
    if (read == LoadStatus::not_a_file)
      ui_log(log, NOT_A_FILE_TEXT, path.c_str());
    else if (read == LoadStatus::too_large)
      ui_log(log, TOO_LARGE_TEXT, MAX_EMULATION_FILE_BYTES, path.c_str());
    else
      ui_log(log, "File Open Fail %s", path.c_str());
    return failed(read);
  }
  ui_log(log, "Open File:%s\n", path.c_str());
  return load_hex(text, log);
}

LoadStatus ProgramImage::failed(LoadStatus status) {
  config_.burn_position_known = false;
  return status;
}

LoadStatus ProgramImage::load_hex(std::span<const uint8_t> text, logging::LogPane& log) {
  // Bytes that no record covers must read as erased, not as the previous program.
  buffer_.fill(0xFF);
  hex_result_ = parse_hex(text, buffer_);
  const HexResult& result = hex_result_;
  // Logged before the error is examined, so the warnings gathered up to a fatal record are shown
  // too.
  log_line_warnings(result.bad_checksum_lines, "HEX文件校验和错误! 第%d行", "HEX文件校验和错误! 另有%zu行", log);
  log_line_warnings(result.outside_lines, OUTSIDE_TEXT, OUTSIDE_MORE_TEXT, log);
  switch (result.error) {
    case HexError::malformed:
      ui_log(log, "Error Hex file !!!!");
      return failed(LoadStatus::malformed);
    case HexError::too_long:
      ui_log(log, "Error Hex file length !!!!");
      return failed(LoadStatus::too_long);
    case HexError::none:
      break;
  }
  finish(result.config_bytes_written, log);
  return LoadStatus::loaded;
}

void ProgramImage::finish(uint8_t config_bytes_written, logging::LogPane& log) {
  for (size_t i = 0; i < config_words_.size(); ++i) config_words_[i] = buffer_.word(CONFIG_WORD + i);
  config_words_[2] |= CRYPTEN_BIT;

  // Only the copy in the block is cut to 14 bits; config_words_ keeps the upper bits as read.
  for (size_t i = 0; i < config_words_.size(); ++i) info_block_[BLOCK_CONFIG_WORD + i] = config_words_[i] & WORD_MASK;
  uint16_t sum = 0;
  for (size_t i = BLOCK_SUM_FIRST; i <= BLOCK_SUM_LAST; ++i) sum = uint16_t(sum + info_block_[i]);
  // Complement of the 14-bit sum of words 4 to 14. If all eleven are 0x3FFF, the sum is 0x3FF5
  // after masking and the checksum 0x000A. Wrapping at 16 bits does no harm, as only the low 14
  // bits count.
  info_block_[BLOCK_CHECKSUM_WORD] = uint16_t(WORD_MASK - (sum & WORD_MASK));
  // Replaces whatever the file placed in words 0x2000-0x203F.
  for (size_t i = 0; i < info_block_.size(); ++i) buffer_.set_word(INFO_BLOCK_WORD + i, info_block_[i]);

  log_missing_config(config_bytes_written, log);
  ConfigDecoding decoded = decode_config(config_words_, config_);
  config_ = std::move(decoded.view);
  if (!decoded.log_line.empty()) ui_log(log, "%s", decoded.log_line.c_str());

  for (size_t w = 0; w < ImageBuffer::WORDS; ++w) buffer_.set_word(w, buffer_.word(w) & WORD_MASK);
}

}  // namespace image
