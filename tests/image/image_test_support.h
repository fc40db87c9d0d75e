#pragma once
// Shared by the image tests: HEX records built with correct checksums, a temporary folder and
// the log lines a pane received.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/paths.h"
#include "log/log_pane.h"

namespace image_test {

// One record with its checksum and line end; checksum_error is added to the right checksum.
inline std::string hex_record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data,
                              std::string_view eol = "\r\n", uint8_t checksum_error = 0) {
  std::vector<uint8_t> bytes = {uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = uint8_t(sum + b);
  bytes.push_back(uint8_t(-sum + checksum_error));
  std::string text = ":";
  char pair[3];
  for (uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  text += eol;
  return text;
}

// Data record holding little-endian words from program word `word` on.
inline std::string word_record(uint16_t word, const std::vector<uint16_t>& words, std::string_view eol = "\r\n") {
  std::vector<uint8_t> data;
  for (uint16_t w : words) {
    data.push_back(uint8_t(w));
    data.push_back(uint8_t(w >> 8));
  }
  return hex_record(0x00, uint16_t(word * 2), data, eol);
}

inline std::string upper_address(uint16_t upper) { return hex_record(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)}); }

inline const std::string END_RECORD = ":00000001FF\r\n";

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
  TempDir() {
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() / ("vuv-image-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name, std::string_view contents) const {
    const std::string p = platform::utf8_path(path_ / name);
    FILE* f = platform::open_file(p, "wb");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    return p;
  }

private:
  std::filesystem::path path_;
};

// The messages of the pane's log lines, without time stamp and line end.
inline std::vector<std::string> log_messages(const logging::LogPane& pane) {
  std::vector<std::string> messages;
  std::string text = pane.text();
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = text.substr(start, end - start);
    line.erase(0, std::min<size_t>(line.size(), 9));  // "HH:MM:SS "
    while (!line.empty() && line.back() == '\n') line.pop_back();
    messages.push_back(line);
  }
  return messages;
}

}  // namespace image_test
