#pragma once
// The device's trace: JSON Lines, one object per call received and per report sent, each with
// "t" (milliseconds since the device was made) and "op". See docs/virtual-emulator.md.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace emu {

// Receives whole lines (without the line end). write_line may be called from several threads;
// implementations serialise.
class TraceSink {
public:
  virtual ~TraceSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

// Appends to a file and flushes every line, so that a killed process leaves whole lines.
class FileTraceSink : public TraceSink {
public:
  ~FileTraceSink() override;
  // False with a reason in *error when the file cannot be opened.
  bool open(const std::string& path, std::string* error);
  void write_line(std::string_view line) override;

private:
  std::mutex mutex_;  // guards file_
  std::FILE* file_ = nullptr;
};

// Builds one trace object: {"t":..,"op":"..", fields in the order added}.
class TraceLine {
public:
  TraceLine(uint32_t t, std::string_view op);
  TraceLine& number(std::string_view key, long long value);
  TraceLine& text(std::string_view key, std::string_view value);
  TraceLine& hex(std::string_view key, const uint8_t* bytes, size_t length);
  std::string str() const { return line_ + "}"; }

private:
  void key(std::string_view k);
  std::string line_;
};

}  // namespace emu
