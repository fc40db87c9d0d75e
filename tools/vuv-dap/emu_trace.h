#pragma once
// What the virtual emulator's trace (the file vuv --emu-trace writes, a JSON object a line)
// says of the target while it runs: the bytes its USART sent and its watchdog resets. Read as
// the file grows, so that the editor sees a program's text as it comes.

#include <cstdint>
#include <string>

namespace dap {

class EmuTraceFollower {
public:
  explicit EmuTraceFollower(std::string path) : path_(std::move(path)) {}

  struct News {
    std::string uart;         // the bytes sent, in order
    int watchdog_resets = 0;  // how many times the watchdog reset the target
  };
  // What the lines added since the last call say. A line not yet ended waits for the next
  // call; a file that went shorter (a new trace) is read from its start.
  News poll();

private:
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;
};

// Bytes a program sent as text for the editor: as they are when they are UTF-8, else each byte
// as the Latin-1 character of its value (a console takes only UTF-8).
std::string console_text(const std::string& bytes);

}  // namespace dap
