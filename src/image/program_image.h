#pragma once
// Loading the emulation file into the program image: the HEX records, the configuration words,
// the information block and the decoded configuration. Runs on the user-interface thread (the
// configuration tab and the download start); nothing here locks.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "image/config_decoder.h"
#include "image/image_buffer.h"
#include "platform/log_pane.h"

namespace image {

enum class LoadStatus {
  loaded,
  no_path,      // nothing touched, nothing logged: the caller shows NO_EMULATION_FILE_TEXT
  open_failed,  // logged "File Open Fail %s"; the image is all 0xFF
  malformed,    // logged "Error Hex file !!!!"; the image holds 0xFF and the records read so far
  too_long,     // logged "Error Hex file length !!!!"; as malformed
};

// The result the callers pass on: 0 loaded, 1 not.
inline int load_result(LoadStatus status) { return status == LoadStatus::loaded ? 0 : 1; }

// The message box text for an empty emulation file path.
inline constexpr const char* NO_EMULATION_FILE_TEXT = "仿真文件没有设定！";

// How many records with a wrong checksum are logged one by one; the rest share one line.
inline constexpr size_t CHECKSUM_WARNINGS_LISTED = 10;

using InfoBlock = std::array<uint16_t, INFO_BLOCK_WORDS>;

// The information block as it stands before the first load.
InfoBlock initial_info_block();

class ProgramImage {
public:
  explicit ProgramImage(ImageBuffer& buffer = fileBuf) : buffer_(buffer) {}

  // Loads the file at path (UTF-8), logging to log through ui_log. An empty path returns
  // no_path at once.
  LoadStatus load(const std::string& path, platform::LogPane& log);

  // Loads HEX text already in memory exactly as load does after the file is read.
  LoadStatus load_hex(std::span<const uint8_t> text, platform::LogPane& log);

  // What the last successful load left; unchanged by a failed one.
  const ConfigWords& config_words() const { return config_words_; }
  const InfoBlock& info_block() const { return info_block_; }
  const ConfigView& config() const { return config_; }
  uint16_t otp_size() const { return config_.otp_size; }
  uint16_t burn_offset() const { return config_.burn_offset; }

  ImageBuffer& buffer() { return buffer_; }
  const ImageBuffer& buffer() const { return buffer_; }

private:
  void finish(platform::LogPane& log);

  ImageBuffer& buffer_;
  ConfigWords config_words_{};
  InfoBlock info_block_ = initial_info_block();
  ConfigView config_;
};

}  // namespace image
