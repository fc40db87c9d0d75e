#pragma once
// Loading the emulation file into the program image: the HEX records, the configuration words,
// the information block and the decoded configuration. Runs on the user-interface thread (the
// configuration's load request and the download start); nothing here locks.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/config_decoder.h"
#include "image/hex_parser.h"
#include "image/image_buffer.h"
#include "log/log_pane.h"

namespace image {

enum class LoadStatus {
  loaded,
  no_path,      // nothing touched, nothing logged: the caller shows NO_EMULATION_FILE_TEXT
  open_failed,  // logged "File Open Fail %s" (missing, a folder, unreadable); the image is all 0xFF
  not_a_file,   // logged NOT_A_FILE_TEXT: a pipe or device could block or never end; as open_failed
  too_large,    // logged TOO_LARGE_TEXT, nothing beyond the limit read; as open_failed
  malformed,    // logged "Error Hex file !!!!"; the image holds 0xFF and the records read so far
  too_long,     // logged "Error Hex file length !!!!"; as malformed
};

// Reads the regular file at path (UTF-8) of at most max_bytes into data: loaded, open_failed,
// not_a_file or too_large. A pipe or a device is refused before it is opened, since opening or
// reading it may block or never end; a file that grows past max_bytes meanwhile is too_large.
LoadStatus read_regular_file(const std::string& path, size_t max_bytes, std::vector<uint8_t>& data);

// The result the callers pass on: 0 loaded, 1 not.
inline int load_result(LoadStatus status) { return status == LoadStatus::loaded ? 0 : 1; }

// The message box text for an empty emulation file path.
inline constexpr const char* NO_EMULATION_FILE_TEXT = "仿真文件没有设定！";

// How many records with a wrong checksum (or with data outside the image) are logged one by one;
// the rest share one line.
inline constexpr size_t CHECKSUM_WARNINGS_LISTED = 10;

// The largest emulation file read. A whole 64 KiB image written one byte per record with CR LF
// takes 65,536 x 15 = 983,040 bytes; four times that leaves room for address records, blank
// lines and the data of areas that are dropped.
inline constexpr size_t MAX_EMULATION_FILE_BYTES = 4 * 1024 * 1024;

inline constexpr const char* NOT_A_FILE_TEXT = "仿真文件不是普通文件，不能装入! %s";
inline constexpr const char* TOO_LARGE_TEXT = "仿真文件超过%zu字节，不能装入! %s";
inline constexpr const char* OUTSIDE_TEXT = "HEX文件地址超出程序映像，已跳过! 第%d行";
inline constexpr const char* OUTSIDE_MORE_TEXT = "HEX文件地址超出程序映像，已跳过! 另有%zu行";
// A file that writes none of the three configuration words, or only some.
inline constexpr const char* NO_CONFIG_TEXT = "HEX文件没有配置字(0x2000-0x2002)，配置页按擦除状态(8K模式0位置)显示!";
inline constexpr const char* PART_CONFIG_TEXT = "HEX文件缺少配置字%s，未写的位按1处理!";

using InfoBlock = std::array<uint16_t, INFO_BLOCK_WORDS>;

// The information block as it stands before the first load.
InfoBlock initial_info_block();

class ProgramImage {
public:
  explicit ProgramImage(ImageBuffer& buffer) : buffer_(buffer) {}

  // Loads the file at path (UTF-8), logging to log through ui_log. An empty path returns
  // no_path at once.
  LoadStatus load(const std::string& path, logging::LogPane& log);

  // Loads HEX text already in memory exactly as load does after the file is read.
  LoadStatus load_hex(std::span<const uint8_t> text, logging::LogPane& log);

  // What the last successful load left; unchanged by a failed one, except that after a failed
  // load (other than no_path) no burn position is known.
  const ConfigWords& config_words() const { return config_words_; }
  const InfoBlock& info_block() const { return info_block_; }
  const ConfigView& config() const { return config_; }
  uint16_t otp_size() const { return config_.otp_size; }
  uint16_t burn_offset() const { return config_.burn_offset; }
  // Whether burn_offset is the position the file now loaded selects; a download must not burn
  // when it is not.
  bool burn_position_known() const { return config_.burn_position_known; }
  // What the HEX parser found in the last load's text (empty when the file was not read): the
  // tools name the line and reason of a malformed record and the lines with a bad checksum.
  const HexResult& hex_result() const { return hex_result_; }

  ImageBuffer& buffer() { return buffer_; }
  const ImageBuffer& buffer() const { return buffer_; }

private:
  LoadStatus failed(LoadStatus status);
  void finish(uint8_t config_bytes_written, logging::LogPane& log);

  ImageBuffer& buffer_;
  ConfigWords config_words_{};
  InfoBlock info_block_ = initial_info_block();
  ConfigView config_;
  HexResult hex_result_;
};

}  // namespace image
