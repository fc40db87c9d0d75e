// Stimulus files, the text format and VCD: the timeline they give, and a line with the place and
// the reason for each kind of bad file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "model/stimulus.h"

namespace emu {
namespace {

using Kind = StimulusEvent::Kind;
// Short names so that the expected timelines below read like a signal table; Z is a pin that the
// stimulus lets go of, not a third level.
constexpr PinDrive L = PinDrive::low, H = PinDrive::high, Z = PinDrive::released;

}  // namespace

// Failures show events as the stimulus file would name them.
void PrintTo(const StimulusEvent& e, std::ostream* os) {
  *os << "{" << e.cycle << " ";
  // The string is indexed by the drive's numeric value, so this relies on low, high and released
  // being 0, 1 and 2. A reordered enum would still compile but print wrong levels. The function
  // stands outside the unnamed namespace because gtest finds it by argument-dependent lookup in
  // emu, which does not look into unnamed namespaces.
  if (e.kind == Kind::pin) *os << pin_name(e.pin) << "=" << "01z"[int(e.drive)];
  else if (e.kind == Kind::analog) *os << "AN" << int(e.channel) << "=" << e.millivolts << "mV";
  else *os << "RX " << int(e.byte);
  *os << "}";
}

namespace {

// The kind is left at its default, so these expectations hold only while a new event starts as a
// pin event. The name must be a valid pin: the lookup's result is dereferenced unchecked.
StimulusEvent pin(uint64_t cycle, const char* name, PinDrive drive) {
  StimulusEvent e;
  e.cycle = cycle;
  e.pin = *pin_by_name(name);
  e.drive = drive;
  return e;
}
// The value is in millivolts, so a stimulus line of 2.5V is expected here as 2500.
StimulusEvent analog(uint64_t cycle, uint8_t channel, uint16_t mv) {
  StimulusEvent e;
  e.cycle = cycle;
  e.kind = Kind::analog;
  e.channel = channel;
  e.millivolts = mv;
  return e;
}
// The cycle is when the byte has fully arrived, not when its first bit starts. The default baud
// matches the "baud 9600" line of the documented example.
StimulusEvent rx(uint64_t cycle, uint8_t byte, uint32_t baud = 9600) {
  StimulusEvent e;
  e.cycle = cycle;
  e.kind = Kind::rx;
  e.byte = byte;
  e.baud = baud;
  return e;
}
// Taking consumes: the stimulus moves on, and a later call gives only what has not been taken yet.
// The limit is inclusive, so an event at exactly that cycle is returned.
std::vector<StimulusEvent> take(Stimulus& s, uint64_t until) {
  std::vector<StimulusEvent> out;
  s.take_until(until, out);
  return out;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void; after a failed
// parse the test goes on with whatever the stimulus holds. A clock of 0 means the target gives
// none, so times in the text then need a clock line of their own.
Stimulus parsed(std::string_view text, uint32_t clock_hz = 0) {
  Stimulus s;
  std::string error;
  EXPECT_TRUE(parse_stimulus(text, "s.stim", clock_hz, s, &error)) << error;
  return s;
}

// Events after the limit are dropped unseen, so it must lie beyond the last event a test expects.
std::vector<StimulusEvent> timeline(std::string_view text, uint32_t clock_hz, uint64_t until) {
  Stimulus s = parsed(text, clock_hz);
  return take(s, until);
}

// A pin is a port number counted from A and a bit, in either letter case. The bad names cover a
// bit the port lacks (RA6, RE3, RB8), a port that does not exist (RF0), and a missing or extra
// digit (RB, RB00).
TEST(Stimulus, PinNamesOfThePart) {
  EXPECT_EQ(pin_by_name("RA5"), (Pin{0, 5}));
  EXPECT_EQ(pin_by_name("rb0"), (Pin{1, 0}));
  EXPECT_EQ(pin_by_name("RE2"), (Pin{4, 2}));
  for (const char* bad : {"RA6", "RE3", "RF0", "RB", "RB00", "XB0", "RB8"}) EXPECT_FALSE(pin_by_name(bad)) << bad;
  EXPECT_EQ(pin_name(Pin{3, 7}), "RD7");
}

// The documented example: levels and voltages at cycles and times, a clock, a repeated block
// and bytes for the receiver, merged in cycle order (one cycle's events in the order of their lines).
TEST(Stimulus, TheDocumentedExampleGivesItsTimeline) {
  // The lines are deliberately not in cycle order, so the merge is tested too: the RA4 clock is
  // written after the events at 100, 2500 and 1000 but begins first, at 50.
  Stimulus s = parsed(
      "# a button on RB0, a counter clock on RA4, a voltage on AN0, and text for the USART\n"
      "clock 4MHz            # 1 us an instruction cycle\n"
      "baud 9600\n"
      "at 100 RB0 = 1\n"
      "at 2.5ms RB0 = 0      # 2500 cycles\n"
      "at 1000 AN0 = 2.5V\n"
      "at 1000 AN1 = 330 mV\n"
      "clock RA4 period 10 duty 30% from 50 until 70\n"
      "repeat every 1ms from 3ms times 2 {\n"
      "  at 0 RB7 = 0\n"
      "  at 10us RB7 = z\n"
      "}\n"
      "at 5000 RX \"hi\" 0x0A\n");
  EXPECT_EQ(s.next_event_cycle(), 50u);
  // With a period of 10 and 30% duty, RA4 is high for 3 cycles: up at 50 and 60, down at 53 and
  // 63, and no edge at 70 because "until" is exclusive. A byte at 9600 baud is ten bits, 1041.67
  // cycles of 1 us, counted as 1042; the three bytes follow each other from 5000 and so end at
  // 6042, 7084 and 8126.
  const std::vector<StimulusEvent> expected = {
      pin(50, "RA4", H),   pin(53, "RA4", L),       pin(60, "RA4", H),      pin(63, "RA4", L),
      pin(100, "RB0", H),  analog(1000, 0, 2500),   analog(1000, 1, 330),   pin(2500, "RB0", L),
      pin(3000, "RB7", L), pin(3010, "RB7", Z),     pin(4000, "RB7", L),    pin(4010, "RB7", Z),
      rx(6042, 'h'),       rx(7084, 'i'),           rx(8126, '\n'),
  };
  // Taking in two steps shows that a stop between events neither loses nor repeats one: the first
  // five end at 100, and the next is due at 1000.
  EXPECT_EQ(take(s, 999), std::vector(expected.begin(), expected.begin() + 5));
  EXPECT_EQ(s.next_event_cycle(), 1000u);
  EXPECT_EQ(take(s, 1'000'000), std::vector(expected.begin() + 5, expected.end()));
  EXPECT_EQ(s.next_event_cycle(), NO_MORE_EVENTS);
  EXPECT_TRUE(take(s, 2'000'000).empty());
  s.rewind();
  // One below NO_MORE_EVENTS is the largest limit that is not the marker itself. After the rewind
  // the whole timeline must come out again unchanged, in one piece.
  EXPECT_EQ(take(s, NO_MORE_EVENTS - 1), expected);
}

// A clock without an end costs nothing in advance: its edges are made as they are reached.
TEST(Stimulus, ClocksAndRepeatsWithoutAnEndRunOn) {
  Stimulus s = parsed(
      "clock RC0 period 4\n"
      "repeat every 3 from 1 { \n"
      "at 0 RC1 = 1\n"
      "}\n");
  // Without a duty the clock is high for half its period, and without "from" it starts at 0: up at
  // 0, down at 2, up at 4. The repeat gives 1 and 4. Both fall on cycle 4, where the clock's line
  // comes first in the text.
  EXPECT_EQ(take(s, 4), (std::vector{pin(0, "RC0", H), pin(1, "RC1", H), pin(2, "RC0", L), pin(4, "RC0", H),
                                     pin(4, "RC1", H)}));
  // Edges of RC0 at 6, 8, ... 1000 and RC1 at 7, 10, ... 1000.
  const std::vector<StimulusEvent> more = take(s, 1000);
  // RC0 has (1000 - 6) / 2 + 1 = 498 edges and RC1 has (1000 - 7) / 3 + 1 = 332 events.
  EXPECT_EQ(more.size(), 498u + 332u);
  EXPECT_EQ(more.back(), pin(1000, "RC1", H));
  // RC0's edge at 1002 comes before RC1's next event at 1003.
  EXPECT_EQ(s.next_event_cycle(), 1002u);
}

// An instruction cycle is four clocks, so 20 MHz gives 5 million cycles a second: 1 ms is 5000
// cycles, and 300 ns is 1.5 cycles, rounded to 2.
TEST(Stimulus, TimesFollowTheClock) {
  // Without a clock line, the target's clock turns times into cycles; 20 MHz: 200 ns a cycle.
  EXPECT_EQ(timeline("at 1ms RD3 = 1\nat 300ns RD2 = 1\n", 20'000'000, 10'000),
            (std::vector{pin(2, "RD2", H), pin(5000, "RD3", H)}));
  // The file's own clock wins, 32.768 kHz: 122 us a cycle, rounded to the nearest.
  EXPECT_EQ(timeline("clock 32768 Hz\nat 1 s RE0 = 0\n", 20'000'000, 10'000),
            (std::vector{pin(8192, "RE0", L)}));
  // A fraction of a MHz is accepted, and the file's clock is enough when the target gives none:
  // 500,000 / 4 = 125,000 cycles in a second.
  EXPECT_EQ(timeline("clock 0.5MHz\nat 1 s RE1 = 0\n", 0, 1'000'000),
            (std::vector{pin(125'000, "RE1", L)}));
}

// Lines and columns count from 1, and the column is where the offending word starts, or one past
// the text when something is missing at its end: "at 10 RB0 =" has 11 characters and is reported
// at 12. A fault of a whole repeat block names only the line that opened it. The large numbers
// probe the limits: 20 nines do not fit 64 bits, 4611686018427387905 is 2^62 + 1, and two periods
// of 2^62 make 2^63.
TEST(Stimulus, BadTextFilesSayWhereAndWhy) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"at 10 RB9 = 1", "s.stim:1:7: 'RB9' is not a pin (RA0-RA5, RB0-RB7, RC0-RC7, RD0-RD7, RE0-RE2), AN0-AN7 or RX"},
      {"\n\nat 10 RB0 = 2", "s.stim:3:13: a pin is 0, 1 or z (released)"},
      {"at 10 RB0 1", "s.stim:1:11: expected '='"},
      {"at 10 RB0 =", "s.stim:1:12: a pin is 0, 1 or z (released)"},
      {"at 1ms RB0 = 1", "s.stim:1:4: a time in ms needs the clock: add a line 'clock 4MHz' first"},
      {"at 2.5 RB0 = 1", "s.stim:1:4: a cycle count is a whole number; a time needs its unit (s, ms, us, ns)"},
      {"at 5 AN0 = 6V", "s.stim:1:12: an analog value is 0 to 5.5 V"},
      {"at 5 AN8 = 1V", "s.stim:1:6: 'AN8' is not a pin (RA0-RA5, RB0-RB7, RC0-RC7, RD0-RD7, RE0-RE2), AN0-AN7 or RX"},
      {"at 5 AN0 = 1", "s.stim:1:12: an analog value is in V or mV, e.g. 2.5V"},
      {"at 5 RX \"a\"", "s.stim:1:6: RX needs the baud rate: add a line 'baud 9600' first"},
      {"clock 4MHz\nbaud 9600\nat 5 RX 256", "s.stim:3:9: '256' is not a byte (0-255 or 0x00-0xFF) nor a \"string\""},
      {"at 5 RX \"a", "s.stim:1:9: the string has no closing '\"'"},
      {"at 5 RX \"\\q\"", "s.stim:1:10: unknown escape (\\n \\r \\t \\0 \\\\ \\\" \\xHH)"},
      {"toggle RB0", "s.stim:1:1: 'toggle' begins no line of a stimulus (at, clock, baud, repeat)"},
      {"clock RB0 period 1", "s.stim:1:18: a clock's period is at least 2 cycles"},
      {"clock RB0 period 10 duty 100%", "s.stim:1:26: the duty leaves the clock no high or no low time in its period"},
      {"clock RB0 period 10 every 3", "s.stim:1:21: 'every' is not an option here (duty N%, from, until or times)"},
      {"clock RB0 period 10 from 50 until 50", "s.stim:1:37: 'until' comes at or before 'from'"},
      {"clock 2000MHz", "s.stim:1:7: the clock is 1 Hz to 1 GHz"},
      {"clock 4MHz\nclock 8MHz", "s.stim:2:1: the clock is already set to 4000000 Hz"},
      {"repeat every 10 {\nat 10 RB0 = 1\n}", "s.stim:2:4: an event of a repeat comes before its period's end"},
      {"repeat every 10 {\nat 1 RB0 = 1\n", "s.stim:1: the repeat has no closing '}'"},
      {"repeat every 10 {\nclock RB0 period 2\n}", "s.stim:2:1: a repeat holds only 'at' lines"},
      {"repeat every 10 {\n}", "s.stim:1: the repeat holds no event"},
      {"repeat every 10", "s.stim:1:16: a repeat line ends with '{'"},
      {"}", "s.stim:1:1: '}' without a repeat"},
      {"at 99999999999999999999 RB0 = 1", "s.stim:1:4: '99999999999999999999' is not a number"},
      {"at 4611686018427387905 RB0 = 1", "s.stim:1:4: past the last cycle a stimulus may name"},
      {"repeat every 4611686018427387904 times 2 {\nat 0 RB0 = 1\n}", "s.stim:1:41: the repeats run past the last cycle a stimulus may name"},
  };
  for (const auto& c : cases) {
    // A fresh stimulus for each case keeps a clock or baud rate set by one from reaching the next.
    // The target clock passed below is 0, which is what makes "at 1ms" fail for want of a clock.
    Stimulus s;
    std::string error;
    EXPECT_FALSE(parse_stimulus(c.text, "s.stim", 0, s, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// A VCD from any tool: wires named for pins and reals for analog inputs are taken, the rest is
// passed over; x and z let the pin go.
TEST(Stimulus, VcdValueChangesBecomeEventsAtTheTargetsClock) {
  // The helper names this text s.stim as well, so the format is recognised by its content and not
  // by the file name. D3 and the 8-bit BUS name no pin, so their changes must leave no event,
  // while ra4 matches in lower case.
  Stimulus s = parsed(
      "$date today $end\n$version some tool $end\n"
      "$timescale 10ns $end\n"
      "$scope module board $end\n"
      "$var wire 1 ! RB0 $end\n$var wire 1 # D3 $end\n$var wire 8 % BUS [7:0] $end\n"
      "$var real 64 & AN2 $end\n$var wire 1 ' ra4 $end\n"
      "$upscope $end\n$enddefinitions $end\n"
      "$dumpvars\nx! 0# b00000000 % r0 & 0' $end\n"
      "#100\n1! 1# b1 %\n"
      "#400 r1.5e0 & z'\n"
      "#1000\n0! 1'\n",
      4'000'000);  // 1 us a cycle: 100 units of 10 ns
  // Values dumped before the first # time count as cycle 0. After that #100, #400 and #1000 are
  // cycles 1, 4 and 10, with changes of one cycle kept in file order. A real is in volts: 1.5e0
  // becomes 1500 mV.
  EXPECT_EQ(take(s, 100), (std::vector{pin(0, "RB0", Z), analog(0, 2, 0), pin(0, "RA4", L), pin(1, "RB0", H),
                                       analog(4, 2, 1500), pin(4, "RA4", Z), pin(10, "RB0", L), pin(10, "RA4", H)}));
}

TEST(Stimulus, BadVcdFilesSayWhereAndWhy) {
  const std::string head = "$timescale 1us $end\n$var wire 1 ! RB0 $end\n$var wire 1 \" X $end\n$enddefinitions $end\n";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {head + "#5\n1!\n#4\n0!", "v.vcd:7:1: the time goes back"},
      {head + "#5\n1$", "v.vcd:6:1: '$' is no declared signal's code"},
      {head + "#5\n2!", "v.vcd:6:1: '2' is not 0, 1, x or z"},
      {head + "#5\nb10 !", "v.vcd:6:1: '10' is not one bit"},
      {head + "#x5", "v.vcd:5:1: '#x5' is not a time"},
      {head + "$scope", "v.vcd:5:1: '$scope' is not a value change"},
      {"$timescale 1us $end\n$var wire 8 ! RB0 $end\n$enddefinitions $end", "v.vcd:2:1: RB0 is a pin: one bit wide"},
      {"$timescale 1us $end\n$var wire 1 ! AN0 $end\n$enddefinitions $end", "v.vcd:2:1: AN0 is an analog value: a real"},
      {"$timescale 3 ns $end\n", "v.vcd:1:1: the timescale is 1, 10 or 100 of s, ms, us, ns, ps or fs, not '3ns'"},
      {"$var wire 1 ! RB0\n", "v.vcd:2:1: $var has no $end"},
      {"$var wire 1 ! RB0 $end\n", "v.vcd:2:1: the file ends before $enddefinitions"},
      {"$timescale 1us $end\n$var wire 1 ! D0 $end\n$enddefinitions $end\n#0 1!",
       "v.vcd: no wire is named for a pin (RA0-RA5, RB0-RB7, RC0-RC7, RD0-RD7, RE0-RE2) or AN0-AN7"},
      {"$var wire 1 ! RB0 $end\n$bogus $end", "v.vcd:2:1: '$bogus' does not belong in a VCD header"},
  };
  for (const auto& c : cases) {
    Stimulus s;
    std::string error;
    // The clock is given here so that no case fails merely for lacking one; that refusal is tested
    // on its own after the loop.
    EXPECT_FALSE(parse_stimulus(c.text, "v.vcd", 4'000'000, s, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  Stimulus s;
  std::string error;
  // The same header with valid changes, but no target clock: the timescale gives real time, which
  // cannot be turned into cycles without it.
  EXPECT_FALSE(parse_stimulus(head + "#1 1!", "v.vcd", 0, s, &error));
  EXPECT_EQ(error, "v.vcd: a VCD's times need the target's clock");
}

TEST(Stimulus, LoadsAFileAndRefusesWhatIsNone) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "stimulus_load";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "a.stim").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(file) << "at 3 RB0 = 1\n";
  Stimulus s;
  std::string error;
  ASSERT_TRUE(load_stimulus(file, 0, s, &error)) << error;
  EXPECT_EQ(take(s, 10), (std::vector{pin(3, "RB0", H)}));
  // A folder and a missing path get different messages, so a user can tell a wrong kind of path
  // from a wrong name.
  EXPECT_FALSE(load_stimulus(dir.string(), 0, s, &error));
  EXPECT_EQ(error, dir.string() + ": not a regular file");
  EXPECT_FALSE(load_stimulus((dir / "none").string(), 0, s, &error));
  EXPECT_EQ(error, (dir / "none").string() + ": cannot be read");
}

}  // namespace
}  // namespace emu
