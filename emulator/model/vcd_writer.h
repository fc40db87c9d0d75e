#pragma once
// The waveform trace: the target's pins (and the registers the user names) as a VCD file, each
// instruction cycle turned into time at the target's clock (four clocks a cycle), for GTKWave,
// PulseView and any other waveform viewer. The writer is told "at cycle C, signal S has value V"
// in cycle order and writes only what changed. See docs/virtual-emulator.md.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct VcdSignal {
  enum class Kind : uint8_t { wire, real };
  std::string name;    // e.g. "RB0", "PORTB", "AN0"; blanks and controls become '_'
  unsigned width = 1;  // a wire's bits, 1-64; a wider one is written as one wire a bit, "NAME [b]"
  Kind kind = Kind::wire;
};

class VcdWriter {
public:
  VcdWriter() = default;
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;
  ~VcdWriter();  // closes the file as close() does, at the last cycle written

  // Replaces `path` (a regular file only: the open never blocks) and writes the header: the
  // signals, in this order, in one scope named `scope`. clock_hz: 1 to 1,000,000,000. False
  // with a reason in *error.
  bool open(const std::string& path, uint32_t clock_hz, std::string_view scope, const std::vector<VcdSignal>& signals,
            std::string* error);

  // At `cycle`, not before the last cycle given, `signal` (its index in open's list) becomes
  // `value` (a wire; bits above its width are dropped), is let go (z on every bit), or becomes
  // `value` (a real). A change to the value it has writes nothing. False when the cycle goes
  // back or lies past the 64-bit times of a VCD, the signal is not one of this kind or the file
  // could not be written.
  bool change(uint64_t cycle, size_t signal, uint64_t value);
  bool release(uint64_t cycle, size_t signal);
  bool change_real(uint64_t cycle, size_t signal, double value);

  // Ends the trace at `end_cycle` (so that a viewer shows how long the last values lasted) and
  // closes the file. False with a reason in *error when a write failed on the way.
  bool close(uint64_t end_cycle, std::string* error);

  bool is_open() const { return file_ != nullptr; }
  // The time unit of the file in seconds as 10^-exponent (e.g. 7 for 100 ns).
  int timescale_exponent() const { return exponent_; }

private:
  struct State {
    VcdSignal::Kind kind;
    unsigned width;
    size_t first_code;  // a wire's bit b has code first_code + b
    bool known = false;  // nothing written yet
    bool released = false;
    uint64_t value = 0;
    double real = 0;
  };
  bool at(uint64_t cycle, size_t signal, VcdSignal::Kind kind);
  void begin_change(uint64_t cycle);
  void stamp(uint64_t cycle);
  __extension__ typedef unsigned __int128 Time;
  Time time_of(uint64_t cycle) const;
  void code(size_t n);
  void flush();

  std::FILE* file_ = nullptr;
  std::string buffer_;
  std::string write_error_;
  uint32_t clock_hz_ = 0;
  int exponent_ = 12;
  uint64_t last_cycle_ = 0;
  bool time_written_ = false;
  std::vector<State> states_;
};

}  // namespace emu
