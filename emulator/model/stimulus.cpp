/*
 * Turns a stimulus, written in a line-based text format or as a VCD waveform, into time-ordered
 * events for a target's pins, analog inputs and serial receiver. parse_stimulus picks the format
 * by the first visible character, and TextReader or VcdReader converts times to cycles (four
 * clocks each) and fills a Stimulus through add and add_periodic. Both end a successful read with
 * rewind, which sorts the sources and builds the heap that take_until draws from, so it has to
 * follow the last add. Periodic sources are stored as one period and unrolled while events are
 * taken. The first error stops the reading and is worded by fail_at.
 */
#include "model/stimulus.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>

#include "model/chip_file.h"
#include "platform/paths.h"

namespace emu {

// ---- the timeline ----

namespace {

// The standard heap functions keep the largest element in front, so "later" as the ordering puts
// the earliest event there. Events of different sources on the same cycle come out in the order of
// their lines.
bool later(const auto& a, const auto& b) { return a.cycle != b.cycle ? a.cycle > b.cycle : a.line > b.line; }

}  // namespace

// One-off events share a single source with period 0, created by the first call; once_ is its
// index, negative until then. Events may arrive in any order because rewind sorts them.
void Stimulus::add(const StimulusEvent& event, uint32_t line) {
  if (once_ < 0) {
    once_ = int(sources_.size());
    sources_.emplace_back();
  }
  sources_[size_t(once_)].events.push_back({event, line});
}

// The events' cycles are offsets from the start of a period, and `end` is exclusive. An empty list
// or a zero period is dropped without a word: place() would otherwise index an empty list or step
// forward by nothing.
void Stimulus::add_periodic(uint64_t start, uint64_t period, uint64_t end, std::vector<Timed> events) {
  if (events.empty() || period == 0) return;
  sources_.push_back({start, period, end, std::move(events)});
}

// Works out the absolute cycle of the event the cursor stands on, moving to the next period when
// the list is used up. False means the source is finished: a one-off list has run out, `end` is
// reached, or the sum would pass STIMULUS_LAST_CYCLE. With start 100, period 20 and end 140 the
// periods begin at 100 and 120; the one at 140 is cut off.
bool Stimulus::place(Cursor& c) const {
  const Source& s = sources_[c.source];
  if (c.index == s.events.size()) {
    // Written as a subtraction so that base + period cannot wrap around; the same holds for the
    // event's offset below.
    if (s.period == 0 || s.period > STIMULUS_LAST_CYCLE - c.base) return false;
    c.base += s.period;
    c.index = 0;
  }
  const Timed& t = s.events[c.index];
  if (t.event.cycle > STIMULUS_LAST_CYCLE - c.base) return false;
  c.cycle = c.base + t.event.cycle;
  c.line = t.line;
  // The source can be given up at its first event past `end` because its events come out in rising
  // order, which needs sorted offsets that stay below the period.
  return s.period == 0 || c.cycle < s.end;
}

// Starts the timeline again from its beginning: sorts each source, sets a cursor on its first
// event and leaves out sources that have none in range. Events added later need another rewind, as
// the cursors rely on the sorted order.
void Stimulus::rewind() {
  heap_.clear();
  for (size_t i = 0; i < sources_.size(); ++i) {
    Source& s = sources_[i];
    // Stable, so that events with the same cycle and line keep the order in which they were added,
    // such as two value changes of one signal on one line of a VCD.
    std::stable_sort(s.events.begin(), s.events.end(), [](const Timed& a, const Timed& b) {
      return a.event.cycle != b.event.cycle ? a.event.cycle < b.event.cycle : a.line < b.line;
    });
    Cursor c{0, 0, uint32_t(i), s.period == 0 ? 0 : s.start, 0};
    if (place(c)) heap_.push_back(c);
  }
  std::make_heap(heap_.begin(), heap_.end(), [](const Cursor& a, const Cursor& b) { return later(a, b); });
}

// Appends the events up to and including `cycle` to `out`, which is not cleared, and moves the
// timeline past them. The heap holds one cursor per unfinished source, so an endless clock costs
// no more memory than a single event does.
void Stimulus::take_until(uint64_t cycle, std::vector<StimulusEvent>& out) {
  const auto cmp = [](const Cursor& a, const Cursor& b) { return later(a, b); };
  while (!heap_.empty() && heap_.front().cycle <= cycle) {
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    // pop_heap has moved the earliest cursor to the back, where it is advanced in place; it then
    // goes back into the heap or, when its source is finished, is removed.
    Cursor& c = heap_.back();
    StimulusEvent e = sources_[c.source].events[c.index].event;
    // The stored cycle is an offset within the period for a periodic source; the cursor has the
    // absolute one.
    e.cycle = c.cycle;
    out.push_back(e);
    ++c.index;
    if (place(c)) std::push_heap(heap_.begin(), heap_.end(), cmp);
    else heap_.pop_back();
  }
}

// ---- names ----

namespace {

// Number of pins on ports A to E, indexed by Pin::port; PIN_NAMES tells the user the same ranges,
// so the two have to change together.
constexpr uint8_t PORT_WIDTH[5] = {6, 8, 8, 8, 3};
constexpr const char* PIN_NAMES = "RA0-RA5, RB0-RB7, RC0-RC7, RD0-RD7, RE0-RE2";

// Compares without regard to case. The casts matter because std::tolower is undefined for a
// negative char, which a byte above 0x7F can be.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// AN0-AN7, in any case: the channel or -1.
int analog_by_name(std::string_view name) {
  if (name.size() == 3 && same_text(name.substr(0, 2), "AN") && name[2] >= '0' && name[2] < '0' + ANALOG_CHANNELS)
    return name[2] - '0';
  return -1;
}

}  // namespace

// "rb5" gives port 1, bit 5. The port is checked before it indexes PORT_WIDTH, so the order of the
// tests matters. "RE3" gives nothing, as port E has three pins.
std::optional<Pin> pin_by_name(std::string_view name) {
  if (name.size() != 3 || std::toupper(static_cast<unsigned char>(name[0])) != 'R') return std::nullopt;
  const int port = std::toupper(static_cast<unsigned char>(name[1])) - 'A';
  const int bit = name[2] - '0';
  if (port < 0 || port > 4 || bit < 0 || bit >= PORT_WIDTH[port]) return std::nullopt;
  return Pin{uint8_t(port), uint8_t(bit)};
}

// The inverse of pin_by_name, in capitals; the pin has to be one that pin_by_name could return,
// since nothing is checked here.
std::string pin_name(Pin pin) { return {'R', char('A' + pin.port), char('0' + pin.bit)}; }

// ---- numbers and times ----

namespace {

// 128 bits let products of a 19-digit mantissa, a clock rate and a power of ten be computed
// exactly, without floating-point rounding.
__extension__ typedef unsigned __int128 u128;

// A decimal number as mantissa × 10^exponent.
struct Decimal {
  uint64_t mantissa = 0;
  int exponent = 0;
};

// Digits with at most one point; false on anything else or more than 19 significant digits.
bool decimal(std::string_view s, Decimal& out) {
  out = {};
  bool point = false, digit = false;
  int digits = 0;
  for (char ch : s) {
    if (ch == '.' && !point) {
      point = true;
      continue;
    }
    if (ch < '0' || ch > '9') return false;
    digit = true;
    if (out.mantissa == 0 && ch == '0') {
      if (point) --out.exponent;
      continue;
    }
    // Nineteen digits stay below 10^19 and so fit in 64 bits; a twentieth might not.
    if (++digits > 19) return false;
    out.mantissa = out.mantissa * 10 + uint64_t(ch - '0');
    if (point) --out.exponent;
  }
  return digit;
}

// 10^38 is the largest power that fits in 128 bits, so callers keep n at or below 38. Zero or a
// negative n gives 1.
u128 power10(int n) {
  u128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// m × 10^e rounded to the nearest whole number; m below 10^20.
u128 round_scaled(u128 m, int e) {
  if (e > 18) return m ? ~u128(0) : 0;  // past every limit its callers check
  if (e >= 0) return m * power10(e);
  if (e < -38) return 0;
  const u128 p = power10(-e);
  // p - p / 2 is half of p rounded up; comparing the remainder with it avoids doubling the
  // remainder, which could overflow.
  return m / p + (m % p >= p - p / 2 ? 1 : 0);
}

// mantissa × 10^exponent seconds in cycles at clock_hz, rounded to the nearest; false when it
// lies past STIMULUS_LAST_CYCLE. exponent up to 2, mantissa below 10^19.
bool seconds_to_cycles(u128 mantissa, int exponent, uint32_t clock_hz, uint64_t& cycles) {
  if (exponent < -36) {  // shrink a long mantissa before the divisor outgrows 128 bits
    mantissa = round_scaled(mantissa, exponent + 36);
    exponent = -36;
  }
  const u128 num = mantissa * clock_hz * power10(exponent > 0 ? exponent : 0);
  const u128 den = 4 * power10(exponent < 0 ? -exponent : 0);
  const u128 c = num / den + (num % den >= den - den / 2 ? 1 : 0);
  if (c > STIMULUS_LAST_CYCLE) return false;
  cycles = uint64_t(c);
  return true;
}

// A unit's exponent is the power of ten that leads to its table's base: seconds, hertz or, for
// voltages, millivolts. Callers add it to the exponent of the number.
struct Unit {
  std::string_view name;
  int exponent;
};
constexpr Unit TIME_UNITS[] = {{"s", 0}, {"ms", -3}, {"us", -6}, {"\xC2\xB5s", -6}, {"ns", -9}};
constexpr Unit FREQUENCY_UNITS[] = {{"Hz", 0}, {"kHz", 3}, {"MHz", 6}};
constexpr Unit VOLTAGE_UNITS[] = {{"V", 3}, {"mV", 0}};  // in millivolts

// Case counts here, unlike in pin names: "4MHz" is understood and "4mhz" is not. Returns nullptr
// for an unknown name.
const Unit* unit_named(std::span<const Unit> units, std::string_view s) {
  for (const Unit& u : units)
    if (u.name == s) return &u;
  return nullptr;
}

}  // namespace

// ---- the text format ----

namespace {

// `text` is a view into the line, so tokens are good only while the parsed text lives. For a
// string it spans the quotes and the escapes as written, which gives fail_end the right column;
// the decoded bytes are in `value`. The `string` flag keeps a quoted "}" from being taken for the
// mark.
struct Token {
  std::string_view text;  // for a string, its value (in `value`)
  size_t column = 0;      // 1-based
  bool string = false;
  std::string value;
};

struct Place {
  std::string_view origin;
  uint32_t line = 0;
};

// "ORIGIN:LINE:COLUMN: reason", without the column or line where there is none.
bool fail_at(std::string* error, const Place& at, size_t column, const std::string& reason) {
  if (error) {
    *error = std::string(at.origin);
    if (at.line) *error += ":" + std::to_string(at.line);
    if (at.line && column) *error += ":" + std::to_string(column);
    *error += ": " + reason;
  }
  return false;
}

// Quotes user input for a message: cut after 40 bytes, with control characters shown as '?' so
// that they cannot disturb a terminal or a log.
std::string shown(std::string_view s) {
  std::string out = "'";
  for (char ch : s.substr(0, 40)) out += (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ? '?' : ch;
  return out + (s.size() > 40 ? "...'" : "'");
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Splits one line into words, strings and the marks = { }; a # outside a string ends it.
bool tokenize(std::string_view line, const Place& at, std::vector<Token>& out, std::string* error) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\r') {
      ++i;
      continue;
    }
    if (ch == '#') break;
    Token t;
    t.column = i + 1;
    if (ch == '=' || ch == '{' || ch == '}') {
      t.text = line.substr(i++, 1);
    } else if (ch == '"') {
      t.string = true;
      size_t j = i + 1;
      for (;;) {
        if (j >= line.size()) return fail_at(error, at, t.column, "the string has no closing '\"'");
        const char c = line[j];
        if (c == '"') break;
        if (c != '\\') {
          t.value += c;
          ++j;
          continue;
        }
        // A backslash at the end of the line reads as '\0' here and falls through to the
        // unknown-escape error, not past the end.
        const char e = j + 1 < line.size() ? line[j + 1] : '\0';
        j += 2;
        switch (e) {
          case 'n': t.value += '\n'; break;
          case 'r': t.value += '\r'; break;
          case 't': t.value += '\t'; break;
          case '0': t.value += '\0'; break;
          case '\\': t.value += '\\'; break;
          case '"': t.value += '"'; break;
          case 'x': {
            const int hi = j < line.size() ? hex_digit(line[j]) : -1;
            const int lo = j + 1 < line.size() ? hex_digit(line[j + 1]) : -1;
            // j has already moved past the backslash and its letter, so j - 1 is the 1-based
            // column of the backslash.
            if (hi < 0 || lo < 0) return fail_at(error, at, j - 1, "\\x takes two hex digits");
            t.value += char(hi * 16 + lo);
            j += 2;
            break;
          }
          default: return fail_at(error, at, j - 1, "unknown escape (\\n \\r \\t \\0 \\\\ \\\" \\xHH)");
        }
      }
      t.text = line.substr(i, j + 1 - i);
      i = j + 1;
    } else {
      size_t j = i;
      while (j < line.size() && std::string_view(" \t\r#={}\"").find(line[j]) == std::string_view::npos) ++j;
      t.text = line.substr(i, j - i);
      i = j;
    }
    out.push_back(std::move(t));
  }
  return true;
}

// Reads the text format line by line. Settings hold from their line on, so `clock` and `baud` have
// to stand before the lines that need them. An `at` line yields events directly, while the lines
// of a repeat are collected in block_ until its '}' hands them over as one periodic source. After
// a failure the stimulus may hold part of the events and has not been rewound.
class TextReader {
public:
  TextReader(std::string_view origin, uint32_t clock_hz, Stimulus& s, std::string* error)
      : origin_(origin), clock_hz_(clock_hz), stimulus_(s), error_(error) {}

  bool read(std::string_view text) {
    Place at{origin_, 0};
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = std::min(text.find('\n', pos), text.size());
      ++at.line;
      if (!tokenize(text.substr(pos, end - pos), at, tokens_, error_)) return false;
      // Set after tokenizing and before line(), whose errors take their line number from place_.
      place_ = at;
      if (!tokens_.empty() && !line()) return false;
      pos = end + 1;
    }
    // Reported at the line that opened the repeat, since the end of the text would tell the user
    // little.
    if (in_repeat_) return fail_at(error_, repeat_place_, 0, "the repeat has no closing '}'");
    stimulus_.rewind();
    return true;
  }

private:
  // Points at a token by index; an index past the last token gives the line without a column.
  bool fail(size_t token, const std::string& reason) {
    return fail_at(error_, place_, token < tokens_.size() ? tokens_[token].column : 0, reason);
  }
  // For something missing at the end of the line: the column is the one just after the last token.
  // The line must have a token, which read() ensures by skipping empty ones.
  bool fail_end(const std::string& reason) {
    const Token& last = tokens_.back();
    return fail_at(error_, place_, last.column + last.text.size(), reason);
  }
  bool is(size_t i, std::string_view word) const { return i < tokens_.size() && !tokens_[i].string && tokens_[i].text == word; }
  bool word(size_t i) const { return i < tokens_.size() && !tokens_[i].string; }

  // A number token, and its unit: attached ("2.5ms") or the next token ("2.5 ms"). Moves i past.
  bool quantity(size_t& i, std::span<const Unit> units, Decimal& number, const Unit*& unit) {
    if (!word(i)) return i < tokens_.size() ? fail(i, "a number is missing here") : fail_end("a number is missing here");
    const std::string_view t = tokens_[i].text;
    const size_t split = t.find_first_not_of("0123456789.");
    unit = nullptr;
    if (split != std::string_view::npos) {
      unit = unit_named(units, t.substr(split));
      if (!unit || !decimal(t.substr(0, split), number)) return fail(i, shown(t) + " is not a number" + units_list(units));
      ++i;
      return true;
    }
    if (!decimal(t, number)) return fail(i, shown(t) + " is not a number");
    ++i;
    if (word(i)) unit = unit_named(units, tokens_[i].text);
    if (unit) ++i;
    return true;
  }
  static std::string units_list(std::span<const Unit> units) {
    std::string s = " (units: ";
    for (size_t k = 0; k < units.size(); ++k) s += (k ? ", " : "") + std::string(units[k].name);
    return s + ")";
  }

  // A time: whole cycles, or a time in s, ms, us, ns at the clock.
  bool time(size_t& i, uint64_t& cycles) {
    // quantity moves i on, so the index of the number is kept for the error messages.
    const size_t at = i;
    Decimal d;
    const Unit* unit = nullptr;
    if (!quantity(i, TIME_UNITS, d, unit)) return false;
    if (!unit) {
      // "1.0" is refused too, because its exponent is -1; a bare number has to be written without
      // decimals.
      if (d.exponent < 0) return fail(at, "a cycle count is a whole number; a time needs its unit (s, ms, us, ns)");
      u128 c = d.mantissa;
      for (int k = 0; k < d.exponent && c <= STIMULUS_LAST_CYCLE; ++k) c *= 10;
      if (c > STIMULUS_LAST_CYCLE) return fail(at, "past the last cycle a stimulus may name");
      cycles = uint64_t(c);
      return true;
    }
    // The file's own clock wins over the one the caller passed in.
    const uint32_t hz = file_clock_ ? file_clock_ : clock_hz_;
    if (hz == 0) return fail(at, "a time in " + std::string(unit->name) + " needs the clock: add a line 'clock 4MHz' first");
    if (!seconds_to_cycles(d.mantissa, d.exponent + unit->exponent, hz, cycles))
      return fail(at, "past the last cycle a stimulus may name");
    return true;
  }

  // Order matters: '}' and `at` are handled first, and then anything else inside a repeat is
  // refused. Repeats therefore do not nest, and neither clock nor baud rate can change within one.
  bool line() {
    if (is(0, "}")) {
      if (!in_repeat_) return fail(0, "'}' without a repeat");
      if (tokens_.size() > 1) return fail(1, "nothing may follow '}' on its line");
      in_repeat_ = false;
      if (block_.empty()) return fail_at(error_, repeat_place_, 0, "the repeat holds no event");
      stimulus_.add_periodic(repeat_start_, repeat_period_, repeat_end_, std::move(block_));
      // A moved-from vector has no specified content, so it is cleared before the next repeat
      // collects into it.
      block_.clear();
      return true;
    }
    if (is(0, "at")) return at_line();
    if (in_repeat_) return fail(0, "a repeat holds only 'at' lines");
    // `clock` starts two kinds of line. A pin name or the word "period" in third place means a
    // clock signal, so "clock RB9 period 10" gets the message about pins and not one about a bad
    // frequency.
    if (is(0, "clock")) return word(1) && !pin_by_name(tokens_[1].text) && !is(2, "period") ? clock_setting() : clock_line();
    if (is(0, "baud")) return baud_line();
    if (is(0, "repeat")) return repeat_line();
    return fail(0, shown(tokens_[0].text) + " begins no line of a stimulus (at, clock, baud, repeat)");
  }

  // "4.0MHz" is 40 × 10^5 and passes as a whole number of hertz; "0.5Hz" leaves a remainder and is
  // refused. Without a unit the number is in hertz.
  bool clock_setting() {
    Decimal d;
    const Unit* unit = nullptr;
    size_t i = 1;
    if (!quantity(i, FREQUENCY_UNITS, d, unit)) return false;
    const int exponent = d.exponent + (unit ? unit->exponent : 0);
    // Checked before power10 gets the negated exponent, which would overflow 128 bits if it grew
    // past 38.
    if (exponent < -30) return fail(1, "the clock is 1 Hz to 1 GHz");
    const u128 hz = round_scaled(d.mantissa, exponent);
    if (exponent < 0 && u128(d.mantissa) % power10(-exponent) != 0) return fail(1, "the clock is a whole number of Hz");
    if (i < tokens_.size()) return fail(i, "nothing may follow the clock");
    if (hz == 0 || hz > 1'000'000'000) return fail(1, "the clock is 1 Hz to 1 GHz");
    // Repeating the same value is harmless; a different one would convert the times of earlier and
    // later lines at different rates.
    if (file_clock_ && file_clock_ != hz) return fail(0, "the clock is already set to " + std::to_string(file_clock_) + " Hz");
    file_clock_ = uint32_t(hz);
    return true;
  }

  // May appear more than once: an RX line uses the latest rate above it and stores it in its
  // events.
  bool baud_line() {
    Decimal d;
    const Unit* unit = nullptr;
    size_t i = 1;
    if (!quantity(i, {}, d, unit)) return false;
    if (d.exponent != 0 || d.mantissa == 0 || d.mantissa > 10'000'000) return fail(1, "the baud rate is a whole number 1-10000000");
    if (i < tokens_.size()) return fail(i, "nothing may follow the baud rate");
    baud_ = uint32_t(d.mantissa);
    return true;
  }

  // A whole count from 1.
  bool count(size_t& i, uint64_t& n) {
    Decimal d;
    if (!word(i) || !decimal(tokens_[i].text, d) || d.exponent != 0 || d.mantissa == 0)
      return i < tokens_.size() ? fail(i, "expected a whole number from 1") : fail_end("expected a whole number from 1");
    n = d.mantissa;
    ++i;
    return true;
  }

  // from C, until C, times N, duty N%: the optional parts of clock and repeat lines.
  bool options(size_t i, uint64_t period, bool allow_duty, uint64_t& start, uint64_t& end, uint64_t& high) {
    uint64_t times = 0;
    bool has_until = false;
    while (i < tokens_.size()) {
      const size_t key = i++;
      bool ok = false;
      if (is(key, "from")) ok = time(i, start);
      else if (is(key, "until") && !times) ok = has_until = time(i, end);
      else if (is(key, "times") && !has_until) ok = count(i, times);
      else if (is(key, "duty") && allow_duty) ok = duty(i, period, high);
      else
        return fail(key, shown(tokens_[key].text) + " is not an option here (" +
                             std::string(allow_duty ? "duty N%, " : "") + "from, until or times)");
      if (!ok) return false;
    }
    // Done after the loop because `from` may follow `times`. Period 100, from 50, times 3 gives
    // end 350, hence periods at 50, 150 and 250. Dividing the remaining range by `times` tests the
    // product without computing it, so it cannot overflow.
    if (times) {
      if (period > (STIMULUS_LAST_CYCLE - start) / times) return fail_end("the repeats run past the last cycle a stimulus may name");
      end = start + period * times;
    }
    if (end <= start) return fail_end("'until' comes at or before 'from'");
    return true;
  }

  // Turns the percentage into high cycles, rounded: 25% of a period of 8 is 25 × 8 × 10^-2 = 2.
  // Results of 0 or the full period are refused, as the rising and falling edge would then
  // coincide.
  bool duty(size_t& i, uint64_t period, uint64_t& high) {
    Decimal d;
    if (!word(i) || tokens_[i].text.back() != '%' || !decimal(tokens_[i].text.substr(0, tokens_[i].text.size() - 1), d))
      return i < tokens_.size() ? fail(i, "duty is a percentage, e.g. 'duty 25%'") : fail_end("duty is a percentage, e.g. 'duty 25%'");
    const u128 h = round_scaled(u128(d.mantissa) * period, d.exponent - 2);
    if (h == 0 || h >= period) return fail(i, "the duty leaves the clock no high or no low time in its period");
    high = uint64_t(h);
    ++i;
    return true;
  }

  // clock PIN period P [duty N%] [from C] [until C | times N]
  bool clock_line() {
    const std::optional<Pin> pin = word(1) ? pin_by_name(tokens_[1].text) : std::nullopt;
    if (!pin) return fail(1, "a clock drives a pin (" + std::string(PIN_NAMES) + "), or 'clock HZ' sets the clock");
    if (!is(2, "period")) return fail(2, "expected 'period' after the pin");
    size_t i = 3;
    uint64_t period = 0;
    if (!time(i, period)) return false;
    if (period < 2) return fail(3, "a clock's period is at least 2 cycles");
    // The high half is rounded down, so a period of 5 is 2 cycles high and 3 low; a period of 1
    // would have no high time, hence the minimum of 2.
    uint64_t start = 0, end = NO_MORE_EVENTS, high = period / 2;
    if (!options(i, period, true, start, end, high)) return false;
    StimulusEvent e;
    e.pin = *pin;
    e.drive = PinDrive::high;
    // The pin rises at offset 0 and falls at offset `high`. `end` cuts off single edges, not whole
    // periods: with period 10 and until 13 the pin rises at 10 and stays high, because the fall at
    // 15 is past the end.
    std::vector<Stimulus::Timed> events{{e, place_.line}};
    e.cycle = high;
    e.drive = PinDrive::low;
    events.push_back({e, place_.line});
    stimulus_.add_periodic(start, period, end, std::move(events));
    return true;
  }

  // repeat every P [from C] [until C | times N] {
  bool repeat_line() {
    if (!is(1, "every")) return fail(1, "expected 'every' after 'repeat'");
    size_t i = 2;
    if (!time(i, repeat_period_)) return false;
    if (repeat_period_ == 0) return fail(2, "the period is at least 1 cycle");
    if (!is(tokens_.size() - 1, "{")) return fail_end("a repeat line ends with '{'");
    repeat_start_ = 0;
    repeat_end_ = NO_MORE_EVENTS;
    uint64_t unused = 0;
    // The '{' is taken off so that options() sees nothing but options and errors at the end point
    // before it.
    tokens_.pop_back();
    if (!options(i, repeat_period_, false, repeat_start_, repeat_end_, unused)) return false;
    // Set last, so that a repeat is open only once its whole line has been accepted; repeat_place_
    // remembers it for errors found later.
    in_repeat_ = true;
    repeat_place_ = place_;
    return true;
  }

  // Inside a repeat the event's cycle is an offset from the period's start, outside it is
  // absolute.
  void emit(const StimulusEvent& e) {
    if (in_repeat_) block_.push_back({e, place_.line});
    else stimulus_.add(e, place_.line);
  }
  // With period 100, offset 99 is accepted and 100 is not. Stimulus walks through one period after
  // another, so an offset beyond the period would make its cycles run backwards.
  bool check_offset(size_t token, uint64_t cycle) {
    if (in_repeat_ && cycle >= repeat_period_) return fail(token, "an event of a repeat comes before its period's end");
    return true;
  }

  // at T PIN = 0|1|z, at T ANn = VOLTS, at T RX "text" | BYTE...
  bool at_line() {
    size_t i = 1;
    StimulusEvent e;
    if (!time(i, e.cycle) || !check_offset(1, e.cycle)) return false;
    const size_t target = i;
    if (!word(target)) return target < tokens_.size() ? fail(target, "expected a pin, AN0-AN7 or RX") : fail_end("expected a pin, AN0-AN7 or RX after the time");
    const std::string_view name = tokens_[target].text;
    if (same_text(name, "RX")) return rx(target + 1, e);
    const std::optional<Pin> pin = pin_by_name(name);
    const int channel = analog_by_name(name);
    if (!pin && channel < 0) return fail(target, shown(name) + " is not a pin (" + PIN_NAMES + "), AN0-AN7 or RX");
    if (!is(target + 1, "=")) return target + 1 < tokens_.size() ? fail(target + 1, "expected '='") : fail_end("expected '='");
    i = target + 2;
    if (pin) {
      e.kind = StimulusEvent::Kind::pin;
      e.pin = *pin;
      if (is(i, "0")) e.drive = PinDrive::low;
      else if (is(i, "1")) e.drive = PinDrive::high;
      else if (is(i, "z") || is(i, "Z")) e.drive = PinDrive::released;
      else return i < tokens_.size() ? fail(i, "a pin is 0, 1 or z (released)") : fail_end("a pin is 0, 1 or z (released)");
      ++i;
    } else {
      Decimal d;
      const Unit* unit = nullptr;
      const size_t value = i;
      if (!quantity(i, VOLTAGE_UNITS, d, unit)) return false;
      // A bare number is refused because it could mean volts or millivolts. "2.5V" is 25 ×
      // 10^(-1+3) = 2500 mV.
      if (!unit) return fail(value, "an analog value is in V or mV, e.g. 2.5V");
      const u128 mv = round_scaled(d.mantissa, d.exponent + unit->exponent);
      // The limit is tested on the wide value, before it is narrowed to 16 bits.
      if (mv > ANALOG_MAX_MILLIVOLTS) return fail(value, "an analog value is 0 to 5.5 V");
      e.kind = StimulusEvent::Kind::analog;
      e.channel = uint8_t(channel);
      e.millivolts = uint16_t(mv);
    }
    if (i < tokens_.size()) return fail(i, "nothing may follow the value");
    emit(e);
    return true;
  }

  // Strings and numbers can be mixed, as in RX "OK" 13 10, and are joined into one run of bytes
  // sent back to back. Each byte becomes an event at the end of its frame, when it has fully
  // arrived.
  bool rx(size_t i, StimulusEvent e) {
    if (baud_ == 0) return fail(i - 1, "RX needs the baud rate: add a line 'baud 9600' first");
    const uint32_t hz = file_clock_ ? file_clock_ : clock_hz_;
    if (hz == 0) return fail(i - 1, "RX needs the clock: add a line 'clock 4MHz' first");
    // A frame is a start bit, 8 data bits and a stop bit.
    const uint64_t frame = std::max<uint64_t>(1, (uint64_t(hz) * 10 / 4 + baud_ / 2) / baud_);
    std::string bytes;
    if (i >= tokens_.size()) return fail_end("RX takes a \"string\" or bytes (0x41 65)");
    for (; i < tokens_.size(); ++i) {
      if (tokens_[i].string) {
        bytes += tokens_[i].value;
        continue;
      }
      const std::string_view t = tokens_[i].text;
      unsigned value = 0;
      bool ok = !t.empty();
      if (t.size() > 2 && (t.starts_with("0x") || t.starts_with("0X"))) {
        ok = t.size() <= 4;
        // Once `ok` is false it stays false, so the value computed from bad digits is not used.
        // The length limits, two hex or three decimal digits, keep the value from overflowing
        // before the test against 255.
        for (char ch : t.substr(2)) ok = ok && hex_digit(ch) >= 0, value = value * 16 + unsigned(std::max(0, hex_digit(ch)));
      } else {
        ok = ok && t.size() <= 3;
        for (char ch : t) ok = ok && ch >= '0' && ch <= '9', value = value * 10 + unsigned(ch - '0');
      }
      if (!ok || value > 255) return fail(i, shown(t) + " is not a byte (0-255 or 0x00-0xFF) nor a \"string\"");
      bytes += char(value);
    }
    if (bytes.empty()) return fail(i - 1, "the string is empty");
    const uint64_t start = e.cycle;
    e.kind = StimulusEvent::Kind::rx;
    e.baud = baud_;
    for (size_t k = 0; k < bytes.size(); ++k) {
      // The first byte lands at start + frame, the second at start + 2 × frame. The division
      // guards that product against overflow.
      if (frame > (STIMULUS_LAST_CYCLE - start) / (k + 1)) return fail(1, "the bytes run past the last cycle a stimulus may name");
      e.cycle = start + frame * (k + 1);
      // Inside a repeat the last byte, too, has to arrive before the period ends.
      if (!check_offset(1, e.cycle)) return false;
      e.byte = uint8_t(bytes[k]);
      emit(e);
    }
    return true;
  }

  std::string_view origin_;
  uint32_t clock_hz_;
  Stimulus& stimulus_;
  std::string* error_;
  std::vector<Token> tokens_;
  Place place_;
  // 0 means that no such line has been read yet, for the clock and the baud rate alike.
  uint32_t file_clock_ = 0;
  uint32_t baud_ = 0;
  bool in_repeat_ = false;
  Place repeat_place_;
  uint64_t repeat_period_ = 0, repeat_start_ = 0, repeat_end_ = 0;
  std::vector<Stimulus::Timed> block_;
};

}  // namespace

// Empties the stimulus and the error first, so earlier events are gone even when the text turns
// out to be bad.
bool parse_stimulus_text(std::string_view text, std::string_view origin, uint32_t clock_hz, Stimulus& stimulus,
                         std::string* error) {
  stimulus = Stimulus();
  if (error) error->clear();
  return TextReader(origin, clock_hz, stimulus, error).read(text);
}

// ---- VCD ----

namespace {

// Reads the VCD header into signals_, then turns each value change of a matching signal into a
// one-off event. A dump has no clock of its own, so the caller's clock_hz is needed to convert its
// times. Words are views into text_, which must outlive the reader.
class VcdReader {
public:
  VcdReader(std::string_view text, std::string_view origin, uint32_t clock_hz, Stimulus& s, std::string* error)
      : text_(text), origin_(origin), clock_hz_(clock_hz), stimulus_(s), error_(error) {}

  bool read() {
    if (!header()) return false;
    if (signals_.empty())
      return fail_at(error_, Place{origin_, 0}, 0, "no wire is named for a pin (" + std::string(PIN_NAMES) + ") or AN0-AN7");
    if (clock_hz_ == 0) return fail_at(error_, Place{origin_, 0}, 0, "a VCD's times need the target's clock");
    if (!changes()) return false;
    stimulus_.rewind();
    return true;
  }

private:
  struct Signal {
    bool analog = false;
    Pin pin;
    uint8_t channel = 0;
  };

  // The next whitespace-separated word, with its place; empty at the end.
  std::string_view next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      if (text_[pos_] == '\n') ++line_, line_start_ = pos_ + 1;
      ++pos_;
    }
    word_line_ = line_;
    word_column_ = pos_ - line_start_ + 1;
    const size_t start = pos_;
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool fail(size_t column, const std::string& reason) {
    return fail_at(error_, Place{origin_, uint32_t(word_line_)}, column, reason);
  }
  bool fail_here(const std::string& reason) { return fail(word_column_, reason); }

  // The words up to $end.
  bool section(std::vector<std::string_view>& words, std::string_view keyword) {
    words.clear();
    for (;;) {
      const std::string_view w = next();
      if (w.empty()) return fail_here(std::string(keyword) + " has no $end");
      if (w == "$end") return true;
      // Words past the 64th are read but not kept, so a long comment takes no memory.
      if (words.size() < 64) words.push_back(w);
    }
  }

  bool header() {
    std::vector<std::string_view> words;
    for (;;) {
      const std::string_view w = next();
      if (w.empty()) return fail_here("the file ends before $enddefinitions");
      // section() moves on to the $end, possibly lines further down, so the keyword's place is
      // saved and its line restored before the contents are checked.
      const size_t line = word_line_, column = word_column_;
      if (w == "$enddefinitions") return section(words, w);
      if (w == "$timescale") {
        if (!section(words, w)) return false;
        word_line_ = line;
        if (!timescale(words, column)) return false;
      } else if (w == "$var") {
        if (!section(words, w)) return false;
        word_line_ = line;
        if (!var(words, column)) return false;
      } else if (w == "$scope" || w == "$upscope" || w == "$date" || w == "$version" || w == "$comment") {
        if (!section(words, w)) return false;
      } else {
        return fail(column, shown(w) + " does not belong in a VCD header");
      }
    }
  }

  // Joining the words makes "1 ns" and "1ns" equal. "10 us" gives exponent -6 + 1 = -5, so time
  // #250 is 2.5 ms. The largest result is 2, for 100 s, which is the most seconds_to_cycles
  // accepts.
  bool timescale(const std::vector<std::string_view>& words, size_t column) {
    std::string joined;
    for (std::string_view w : words) joined += w;
    const size_t split = joined.find_first_not_of("0123456789");
    const std::string_view number = std::string_view(joined).substr(0, split);
    const std::string_view unit = split == std::string::npos ? std::string_view() : std::string_view(joined).substr(split);
    constexpr Unit UNITS[] = {{"s", 0}, {"ms", -3}, {"us", -6}, {"ns", -9}, {"ps", -12}, {"fs", -15}};
    const Unit* u = unit_named(UNITS, unit);
    const int scale = number == "1" ? 0 : number == "10" ? 1 : number == "100" ? 2 : -1;
    if (!u || scale < 0) return fail(column, "the timescale is 1, 10 or 100 of s, ms, us, ns, ps or fs, not " + shown(joined));
    timescale_exponent_ = u->exponent + scale;
    return true;
  }

  // $var TYPE WIDTH ID NAME [RANGE] $end
  bool var(const std::vector<std::string_view>& words, size_t column) {
    if (words.size() < 4) return fail(column, "a $var needs its type, width, code and name");
    const std::string_view type = words[0], code = words[2], name = words[3];
    const std::optional<Pin> pin = pin_by_name(name);
    const int channel = analog_by_name(name);
    // Recorded before unknown names are skipped, so that changes() can tell a signal to ignore
    // from a code that was not declared.
    declared_.insert(std::string(code));
    if (!pin && channel < 0) return true;  // a wire the target has no pin for
    Signal s;
    if (pin) {
      if (words[1] != "1" || type == "real") return fail(column, std::string(name) + " is a pin: one bit wide");
      s.pin = *pin;

    } else {
      if (type != "real") return fail(column, std::string(name) + " is an analog value: a real");
      s.analog = true;
      s.channel = uint8_t(channel);

    }
    // emplace returns the existing entry for a known code, so several names sharing one code
    // collect in its list and are all driven.
    signals_.emplace(std::string(code), std::vector<Signal>()).first->second.push_back(s);
    return true;
  }

  // Value changes ahead of the first # time take effect at cycle 0. The times have to rise or stay
  // equal.
  bool changes() {
    uint64_t cycle = 0;
    u128 last_time = 0;
    for (;;) {
      const std::string_view w = next();
      if (w.empty()) return true;
      if (w[0] == '$') {
        // $dumpvars, $dumpall, $dumpon, $dumpoff hold value changes; $comment holds text.
        if (w == "$comment") {
          std::vector<std::string_view> words;
          if (!section(words, w)) return false;
        } else if (w != "$dumpvars" && w != "$dumpall" && w != "$dumpon" && w != "$dumpoff" && w != "$end") {
          return fail_here(shown(w) + " is not a value change");
        }
        continue;
      }
      if (w[0] == '#') {
        Decimal d;
        if (!decimal(w.substr(1), d) || d.exponent != 0) return fail_here(shown(w) + " is not a time");
        if (d.mantissa < last_time) return fail_here("the time goes back");
        last_time = d.mantissa;
        if (!seconds_to_cycles(d.mantissa, timescale_exponent_, clock_hz_, cycle))
          return fail_here("past the last cycle a stimulus may name");
        continue;
      }
      const size_t column = word_column_;
      std::string_view value, code;
      // Vector and real values are separated from their code by a blank ("b1 !", "r2.5 !"), while
      // a single bit is written against it ("1!").
      if (w[0] == 'b' || w[0] == 'B' || w[0] == 'r' || w[0] == 'R') {
        value = w;
        code = next();
        if (code.empty()) return fail(column, "the value change names no signal");
      } else {
        value = w.substr(0, 1);
        code = w.substr(1);
        if (code.empty()) return fail(column, "the value change names no signal");
      }
      const auto it = signals_.find(std::string(code));
      if (it == signals_.end()) {
        if (!declared_.contains(std::string(code))) return fail(column, shown(code) + " is no declared signal's code");
        continue;  // a wire the target has no pin for
      }
      for (const Signal& s : it->second)
        if (!apply(s, value, cycle, column)) return false;
    }
  }

  // A real as VCD writers give it: 2.5, 1e-05, 3.3E+00.
  static bool real(std::string_view s, Decimal& d) {
    const size_t e = s.find_first_of("eE");
    if (!decimal(s.substr(0, e), d)) return false;
    if (e == std::string_view::npos) return true;
    std::string_view exponent = s.substr(e + 1);
    const bool negative = exponent.starts_with('-');
    if (negative || exponent.starts_with('+')) exponent.remove_prefix(1);
    Decimal x;
    if (exponent.size() > 3 || !decimal(exponent, x) || x.exponent != 0) return false;
    d.exponent += negative ? -int(x.mantissa) : int(x.mantissa);
    return true;
  }

  bool apply(const Signal& s, std::string_view value, uint64_t cycle, size_t column) {
    StimulusEvent e;
    e.cycle = cycle;
    if (s.analog) {
      Decimal d;
      if (value.size() < 2 || (value[0] != 'r' && value[0] != 'R') || !real(value.substr(1), d))
        return fail(column, shown(value) + " is not a voltage (r2.5)");
      // r2.5 gives 25 × 10^2 = 2500 mV, and r1e-05 rounds to 0.
      const u128 mv = round_scaled(d.mantissa, d.exponent + 3);
      if (mv > ANALOG_MAX_MILLIVOLTS) return fail(column, "an analog value is 0 to 5.5 V");
      e.kind = StimulusEvent::Kind::analog;
      e.channel = s.channel;
      e.millivolts = uint16_t(mv);
    } else {
      // "b1" counts as one bit, but "b01" is refused, as a pin has no place for a second.
      if (value.size() > 1 && (value[0] == 'b' || value[0] == 'B')) value.remove_prefix(1);
      if (value.size() != 1) return fail(column, shown(value) + " is not one bit");
      switch (value[0]) {
        case '0': e.drive = PinDrive::low; break;
        case '1': e.drive = PinDrive::high; break;
        // Unknown and high-impedance both release the pin, since neither says which level to
        // drive.
        case 'x': case 'X': case 'z': case 'Z': e.drive = PinDrive::released; break;
        default: return fail(column, shown(value) + " is not 0, 1, x or z");
      }
      e.kind = StimulusEvent::Kind::pin;
      e.pin = s.pin;
    }
    stimulus_.add(e, uint32_t(word_line_));
    return true;
  }

  std::string_view text_, origin_;
  uint32_t clock_hz_;
  Stimulus& stimulus_;
  std::string* error_;
  size_t pos_ = 0, line_ = 1, line_start_ = 0, word_line_ = 1, word_column_ = 1;
  int timescale_exponent_ = -12;  // VCD's default: 1 ps
  // Maps a code to the pins and channels it drives; declared_ holds all the codes of the header,
  // including those without a matching pin.
  std::map<std::string, std::vector<Signal>> signals_;
  std::set<std::string> declared_;
};

}  // namespace

bool parse_stimulus_vcd(std::string_view text, std::string_view origin, uint32_t clock_hz, Stimulus& stimulus,
                        std::string* error) {
  stimulus = Stimulus();
  if (error) error->clear();
  return VcdReader(text, origin, clock_hz, stimulus, error).read();
}

// A VCD opens with a $ keyword, and no line of the text format can begin with '$', so one
// character decides. Empty input counts as text and gives a stimulus without events.
bool parse_stimulus(std::string_view text, std::string_view origin, uint32_t clock_hz, Stimulus& stimulus,
                    std::string* error) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '$') return parse_stimulus_vcd(text, origin, clock_hz, stimulus, error);
  return parse_stimulus_text(text, origin, clock_hz, stimulus, error);
}

// If the file cannot be opened, the stimulus is left as it was; once parsing starts, its old
// contents are lost.
bool load_stimulus(const std::string& path, uint32_t clock_hz, Stimulus& stimulus, std::string* error) {
  // A folder would read as an empty stimulus and a FIFO would wait for a writer forever.
  if (exists_but_not_regular(path)) return fail_at(error, Place{path, 0}, 0, "not a regular file");
  // Binary mode hands over the bytes as they are; both readers treat '\r' as a blank.
  std::ifstream in(platform::native_path(path), std::ios::binary);
  if (!in) {
    if (error) *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_stimulus(text.str(), path, clock_hz, stimulus, error);
}

}  // namespace emu
