#pragma once
// What drives the virtual target's pins from outside: a stimulus file (a small text format, or a
// VCD file's value changes) read into a timeline of events by instruction cycle, which the run
// loop asks once per slice what has changed up to the cycle it has reached. Clocks and repeats
// are generated as they are reached, so one without an end costs nothing in advance. The format
// is in docs/virtual-emulator.md.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// A digital pin of the 16F877A: port 0 (A) to 4 (E) and its bit.
struct Pin {
  uint8_t port = 0;
  uint8_t bit = 0;
  bool operator==(const Pin&) const = default;
};
// "RA0".."RA5", "RB0".."RB7", "RC0".."RC7", "RD0".."RD7", "RE0".."RE2", in any case.
std::optional<Pin> pin_by_name(std::string_view name);
std::string pin_name(Pin pin);
constexpr int ANALOG_CHANNELS = 8;  // AN0-AN7
constexpr uint16_t ANALOG_MAX_MILLIVOLTS = 5500;

// What the outside does to a pin: holds it low or high, or lets it go (then the chip's own
// driver or pull-up, or nothing, decides its level).
enum class PinDrive : uint8_t { low, high, released };

struct StimulusEvent {
  enum class Kind : uint8_t {
    pin,     // `pin` is driven as `drive`
    analog,  // the voltage at AN`channel` becomes `millivolts`
    rx,      // the USART has received `byte`: its stop bit ends at this cycle
  };
  uint64_t cycle = 0;
  Kind kind = Kind::pin;
  Pin pin;
  PinDrive drive = PinDrive::released;
  uint8_t channel = 0;
  uint16_t millivolts = 0;
  uint8_t byte = 0;
  uint32_t baud = 0;  // rx: the rate its frame was sent at
  bool operator==(const StimulusEvent&) const = default;
};

constexpr uint64_t NO_MORE_EVENTS = UINT64_MAX;
// The latest cycle a stimulus may name; beyond it clocks and repeats stop.
constexpr uint64_t STIMULUS_LAST_CYCLE = uint64_t(1) << 62;

class Stimulus {
public:
  // The cycle of the next event, or NO_MORE_EVENTS.
  uint64_t next_event_cycle() const { return heap_.empty() ? NO_MORE_EVENTS : heap_.front().cycle; }
  // Appends the events at cycles up to and including `cycle` to *out in order (by cycle, and at
  // one cycle in the order of their lines in the file) and moves past them.
  void take_until(uint64_t cycle, std::vector<StimulusEvent>& out);
  // Back to cycle 0, as at a power-on. The readers call it when they are done.
  void rewind();
  bool empty() const { return sources_.empty(); }

  // Building (the readers use these; rewind() before taking).
  struct Timed {
    StimulusEvent event;
    uint32_t line = 0;  // orders the events of one cycle
  };
  // An event at an absolute cycle.
  void add(const StimulusEvent& event, uint32_t line);
  // A block repeated every `period` cycles from `start`, while a repetition's events fall before
  // `end` (exclusive). Each event's cycle is its offset in the period, below `period`.
  void add_periodic(uint64_t start, uint64_t period, uint64_t end, std::vector<Timed> events);

private:
  struct Source {
    uint64_t start = 0, period = 0, end = NO_MORE_EVENTS;  // period 0: absolute cycles, once
    std::vector<Timed> events;                             // sorted by (cycle, line)
  };
  struct Cursor {
    uint64_t cycle;  // of the event it stands on
    uint32_t line;
    uint32_t source;
    uint64_t base;  // the repetition's start (0 for the once-source)
    size_t index;   // into the source's events
  };
  bool place(Cursor& cursor) const;  // sets cycle and line; false when the source is spent

  std::vector<Source> sources_;
  int once_ = -1;  // the source of the events added once, -1 before the first
  std::vector<Cursor> heap_;  // a min-heap by (cycle, line)
};

// Reads a stimulus file: VCD when its first non-blank character is '$', the text format
// otherwise. `clock_hz` is the target's clock (four clocks an instruction cycle), which turns
// times (a VCD's, or the text's in s, ms, us, ns) into cycles; 0 when unknown, and then only a
// text file that states its own `clock` may give times. On failure returns false with
// "FILE:LINE:COLUMN: reason" (or "FILE: reason") in *error.
bool load_stimulus(const std::string& path, uint32_t clock_hz, Stimulus& stimulus, std::string* error);
// The same from text; `origin` names it in messages.
bool parse_stimulus(std::string_view text, std::string_view origin, uint32_t clock_hz, Stimulus& stimulus,
                    std::string* error);
bool parse_stimulus_text(std::string_view text, std::string_view origin, uint32_t clock_hz, Stimulus& stimulus,
                         std::string* error);
bool parse_stimulus_vcd(std::string_view text, std::string_view origin, uint32_t clock_hz, Stimulus& stimulus,
                        std::string* error);

}  // namespace emu
