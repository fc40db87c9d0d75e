#include "model/vcd_writer.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/regular_file.h"
#include "platform/system_error.h"

namespace emu {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr size_t FLUSH_AT = 64 * 1024;

uint64_t power10(int n) {
  uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// The coarsest unit 10^-k s (k up to 12, 1 ps) in which a cycle, 4 / clock_hz s, is a whole
// number, so that times are exact; 1 ps (rounded) for a clock with none.
int choose_exponent(uint32_t clock_hz) {
  for (int k = 0; k <= 12; ++k)
    if ((4 * power10(k)) % clock_hz == 0) return k;
  return 12;
}

std::string clean_name(std::string_view name) {
  std::string out;
  for (char ch : name) out += (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7F) ? '_' : ch;
  return out.empty() ? "_" : out;
}

}  // namespace

VcdWriter::~VcdWriter() { close(last_cycle_, nullptr); }

bool VcdWriter::open(const std::string& path, uint32_t clock_hz, std::string_view scope,
                     const std::vector<VcdSignal>& signals, std::string* error) {
  const auto fail = [&](const std::string& reason) {
    if (error) *error = path + ": " + reason;
    return false;
  };
  close(last_cycle_, nullptr);
  if (clock_hz == 0 || clock_hz > 1'000'000'000) return fail("the trace needs the target's clock, 1 Hz to 1 GHz");
  if (signals.empty()) return fail("the trace has no signal");
  for (const VcdSignal& s : signals)
    if (s.kind == VcdSignal::Kind::wire && (s.width == 0 || s.width > 64))
      return fail("signal " + clean_name(s.name) + " is 1 to 64 bits wide");
  std::string reason;
  file_ = platform::open_regular_file(path, platform::OutputFile::Replace, &reason);
  if (!file_) return fail(reason);
  clock_hz_ = clock_hz;
  exponent_ = choose_exponent(clock_hz);
  last_cycle_ = 0;
  time_written_ = false;
  write_error_.clear();
  states_.clear();

  static constexpr const char* UNITS[] = {"s", "ms", "us", "ns", "ps"};
  const int group = (exponent_ + 2) / 3;
  buffer_ = "$version VUV virtual emulator $end\n$comment clock " + std::to_string(clock_hz) +
            " Hz, 4 clocks an instruction cycle $end\n$timescale " + std::to_string(power10(group * 3 - exponent_)) +
            " " + UNITS[group] + " $end\n$scope module " + clean_name(scope) + " $end\n";
  // A register is written as one wire a bit (NAME [7] .. NAME [0]), which every reader takes;
  // some (sigrok's) refuse a whole file with a wider wire in it.
  size_t codes = 0;
  for (const VcdSignal& s : signals) {
    const bool real = s.kind == VcdSignal::Kind::real;
    const unsigned width = real ? 1 : s.width;
    for (unsigned bit = width; bit-- > 0;) {
      buffer_ += real ? "$var real 64 " : "$var wire 1 ";
      code(codes + bit);
      buffer_ += " " + clean_name(s.name);
      if (width > 1) buffer_ += " [" + std::to_string(bit) + "]";
      buffer_ += " $end\n";
    }
    states_.push_back({s.kind, width, codes});
    codes += width;
  }
  buffer_ += "$upscope $end\n$enddefinitions $end\n";
  flush();
  return true;
}

// Identifier codes: printable characters from '!', base 94, least significant first.
void VcdWriter::code(size_t n) {
  do {
    buffer_ += char('!' + n % 94);
    n /= 94;
  } while (n);
}

// The time of a cycle in the file's unit, rounded to the nearest when the clock has no exact one.
VcdWriter::Time VcdWriter::time_of(uint64_t cycle) const {
  return (u128(cycle) * 4 * power10(exponent_) * 2 + clock_hz_) / (u128(clock_hz_) * 2);
}

void VcdWriter::stamp(uint64_t cycle) {
  buffer_ += "#" + std::to_string(uint64_t(time_of(cycle))) + "\n";
  last_cycle_ = cycle;
  time_written_ = true;
}

// Changes at one cycle share its time stamp.
bool VcdWriter::at(uint64_t cycle, size_t signal, VcdSignal::Kind kind) {
  if (!file_ || signal >= states_.size() || states_[signal].kind != kind) return false;
  // Readers keep a time in 64 bits; a slow clock's unit of 1 ps reaches that after some 5,000 hours.
  if (time_of(cycle) > UINT64_MAX) return false;
  return !time_written_ || cycle >= last_cycle_;
}

void VcdWriter::begin_change(uint64_t cycle) {
  if (!time_written_ || cycle != last_cycle_) stamp(cycle);
}

bool VcdWriter::change(uint64_t cycle, size_t signal, uint64_t value) {
  if (!at(cycle, signal, VcdSignal::Kind::wire)) return false;
  State& s = states_[signal];
  if (s.width < 64) value &= (uint64_t(1) << s.width) - 1;
  if (s.known && !s.released && s.value == value) return write_error_.empty();
  begin_change(cycle);
  const uint64_t changed = s.known && !s.released ? s.value ^ value : ~uint64_t(0);
  for (unsigned bit = s.width; bit-- > 0;) {
    if (!((changed >> bit) & 1)) continue;
    buffer_ += char('0' + ((value >> bit) & 1));
    code(s.first_code + bit);
    buffer_ += '\n';
  }
  s.known = true;
  s.released = false;
  s.value = value;
  if (buffer_.size() >= FLUSH_AT) flush();
  return write_error_.empty();
}

bool VcdWriter::release(uint64_t cycle, size_t signal) {
  if (!at(cycle, signal, VcdSignal::Kind::wire)) return false;
  State& s = states_[signal];
  if (s.known && s.released) return write_error_.empty();
  begin_change(cycle);
  for (unsigned bit = s.width; bit-- > 0;) {
    buffer_ += 'z';
    code(s.first_code + bit);
    buffer_ += '\n';
  }
  s.known = true;
  s.released = true;
  if (buffer_.size() >= FLUSH_AT) flush();
  return write_error_.empty();
}

bool VcdWriter::change_real(uint64_t cycle, size_t signal, double value) {
  if (!at(cycle, signal, VcdSignal::Kind::real)) return false;
  State& s = states_[signal];
  if (s.known && s.real == value) return write_error_.empty();
  begin_change(cycle);
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);  // the shortest exact form, in any locale
  buffer_ += 'r';
  buffer_.append(text, result.ptr);
  buffer_ += ' ';
  code(s.first_code);
  buffer_ += '\n';
  s.known = true;
  s.real = value;
  if (buffer_.size() >= FLUSH_AT) flush();
  return write_error_.empty();
}

void VcdWriter::flush() {
  if (!file_ || buffer_.empty()) return;
  if (write_error_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
    write_error_ = platform::errno_text(errno);
  buffer_.clear();
}

bool VcdWriter::close(uint64_t end_cycle, std::string* error) {
  if (!file_) return true;
  if ((!time_written_ || end_cycle > last_cycle_) && time_of(end_cycle) <= UINT64_MAX) stamp(end_cycle);
  flush();
  if (std::fflush(file_) != 0 && write_error_.empty()) write_error_ = platform::errno_text(errno);
  if (std::fclose(file_) != 0 && write_error_.empty()) write_error_ = platform::errno_text(errno);
  file_ = nullptr;
  states_.clear();
  if (!write_error_.empty()) {
    if (error) *error = "the waveform trace could not be written: " + write_error_;
    return false;
  }
  return true;
}

}  // namespace emu
