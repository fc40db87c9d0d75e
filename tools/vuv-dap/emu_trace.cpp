/*
 * Follows a growing file of JSON lines and makes its bytes fit for an editor's console. Each poll
 * reads what lies past offset_, appends it to partial_ and acts only on ended lines, so both
 * fields must carry over between calls. console_text keeps no state.
 */
#include "emu_trace.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/paths.h"

namespace dap {

EmuTraceFollower::News EmuTraceFollower::poll() {
  News news;
  std::error_code failed;
  const auto size = std::filesystem::file_size(platform::native_path(path_), failed);
  // A file that does not exist yet gives empty news and leaves the position alone, so a later poll
  // can still pick it up.
  if (failed) return news;
  if (size < offset_) {
    offset_ = 0;
    // The unfinished line came from the old contents and would otherwise be joined to the new
    // first line.
    partial_.clear();
  }
  std::ifstream in(platform::native_path(path_), std::ios::binary);
  in.seekg(std::streamoff(offset_));
  const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += added.size();
  partial_ += added;
  size_t start = 0;
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    // With exceptions off, malformed JSON yields a discarded value, which the object test below
    // skips.
    const nlohmann::json line = nlohmann::json::parse(partial_.begin() + std::ptrdiff_t(start),
                                                      partial_.begin() + std::ptrdiff_t(end), nullptr, false);
    if (!line.is_object()) continue;
    const std::string op = line.value("op", "");
    if (op == "UART_TX" && line.contains("byte") && line["byte"].is_number_unsigned())
      news.uart += char(line["byte"].get<unsigned>() & 0xFF);
    else if (op == "WATCHDOG_RESET")
      ++news.watchdog_resets;
  }
  // start is just past the last newline, or 0 if there was none, so only the unfinished tail
  // stays.
  partial_.erase(0, start);
  return news;
}

namespace {

bool is_utf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t b = uint8_t(bytes[i]);
    // The lead byte's high bits give the length: 0xE2 starts three bytes, while a stray
    // continuation byte such as 0x80 gives 0 and fails.
    const size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size() || (length == 2 && b < 0xC2) || (length == 4 && b > 0xF4)) return false;
    for (size_t k = 1; k < length; ++k)
      if ((uint8_t(bytes[i + k]) & 0xC0) != 0x80) return false;
    // No overlong form, no surrogate, nothing past U+10FFFF: what a strict reader refuses.
    const uint8_t second = length > 1 ? uint8_t(bytes[i + 1]) : 0;
    if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) || (b == 0xF0 && second < 0x90) ||
        (b == 0xF4 && second > 0x8F))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string console_text(const std::string& bytes) {
  if (is_utf8(bytes)) return bytes;
  std::string text;
  for (const char c : bytes) {
    const uint8_t b = uint8_t(c);
    if (b < 0x80) {
      text += c;
    } else {
      // Values from 0x80 up take two bytes: 0xE9 becomes C3 A9.
      text += char(0xC0 | b >> 6);
      text += char(0x80 | (b & 0x3F));
    }
  }
  return text;
}

}  // namespace dap
