/*
 * Formats trace records as JSON text and appends them to a file, one to a line. A TraceLine grows
 * a string from left to right: its constructor leaves the object open, a field call adds a comma
 * and the key before its value, and str() supplies the closing brace. FileTraceSink writes
 * finished lines under its mutex and drops them while no file is open.
 */
#include "model/trace_sink.h"

#include <cstdio>

#include "platform/regular_file.h"

namespace emu {

FileTraceSink::~FileTraceSink() {
  if (file_) std::fclose(file_);
}

bool FileTraceSink::open(const std::string& path, std::string* error) {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  std::string reason;
  file_ = platform::open_regular_file(path, platform::OutputFile::Append, &reason);
  if (!file_ && error) *error = path + ": cannot be opened for the trace: " + reason;
  return file_ != nullptr;
}

void FileTraceSink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

TraceLine::TraceLine(uint32_t t, std::string_view op) {
  line_ = "{\"t\":" + std::to_string(t);
  text("op", op);
}

// The key goes in unescaped, so it must hold no quote, backslash or control character.
void TraceLine::key(std::string_view k) {
  line_ += ",\"";
  line_ += k;
  line_ += "\":";
}

TraceLine& TraceLine::number(std::string_view k, long long value) {
  key(k);
  line_ += std::to_string(value);
  return *this;
}

TraceLine& TraceLine::text(std::string_view k, std::string_view value) {
  key(k);
  line_ += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') {
      line_ += '\\';
      line_ += c;
    } else if (uint8_t(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", unsigned(uint8_t(c)));
      line_ += b;
    } else {
      line_ += c;
    }
  }
  line_ += '"';
  return *this;
}

TraceLine& TraceLine::hex(std::string_view k, const uint8_t* bytes, size_t length) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  key(k);
  line_ += '"';
  for (size_t i = 0; i < length; ++i) {
    // High nibble first: 0x3f gives 3f.
    line_ += DIGITS[bytes[i] >> 4];
    line_ += DIGITS[bytes[i] & 15];
  }
  line_ += '"';
  return *this;
}

}  // namespace emu
