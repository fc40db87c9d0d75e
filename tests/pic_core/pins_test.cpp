// The ports and their pins: levels from the latch, TRIS and the outside; the pull-ups, INT on
// RB0, the RB change, TMR0 on T0CKI; the outside world's events at their cycles (and SLEEP
// woken by one); the USART's receiver.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"

namespace {

using namespace pic;

constexpr uint16_t NOP = 0x0000, SLEEP = 0x0063;
constexpr uint16_t movf_w(uint8_t f) { return uint16_t(0x0800 | f); }
constexpr uint16_t movwf(uint8_t f) { return uint16_t(0x0080 | f); }
constexpr uint16_t bcf(uint8_t f, int b) { return uint16_t(0x1000 | b << 7 | f); }
constexpr int A = 0, B = 1;
constexpr uint8_t ALL_DIGITAL = 0x06;  // ADCON1's PCFG 011x

struct Target : pic_test::LoadedCore {
  explicit Target(std::vector<uint16_t> words = {}, uint8_t option = 0xFF) : LoadedCore(words) {
    core.write_register(OPTION_REG, option);
    core.write_register(ADCON1, ALL_DIGITAL);
    core.write_register(INTCON, 0);
  }
  uint8_t intcon() const { return core.read_register(INTCON); }
};

TEST(Pins, ALevelIsTheOutputsLatchOrWhatDrivesTheInput) {
  const struct {
    const char* what;
    int port, bit;
    uint8_t tris, latch, option;
    Drive drive;
    bool level;
  } cases[] = {
      {"an output shows its latch", B, 3, 0x00, 0x08, 0xFF, Drive::released, true},
      {"an output wins over the outside", B, 3, 0x00, 0x00, 0xFF, Drive::high, false},
      {"an input follows the outside", B, 3, 0xFF, 0x00, 0xFF, Drive::high, true},
      {"a floating input reads 0", B, 3, 0xFF, 0xFF, 0xFF, Drive::released, false},
      {"RBPU 0 pulls PORTB's inputs up", B, 3, 0xFF, 0x00, 0x7F, Drive::released, true},
      {"held low beats the pull-up", B, 3, 0xFF, 0x00, 0x7F, Drive::low, false},
      {"no pull-up on an output", B, 3, 0x00, 0x00, 0x7F, Drive::released, false},
      {"RA4 drives only low: a 1 lets it go", A, 4, 0x00, 0x10, 0xFF, Drive::released, false},
      {"RA4 let go follows the outside", A, 4, 0x00, 0x10, 0xFF, Drive::high, true},
      {"RA4 at 0 holds the pin low", A, 4, 0x00, 0x00, 0xFF, Drive::high, false},
      {"RA3 as an output drives high", A, 3, 0x00, 0x08, 0xFF, Drive::released, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Target t({}, c.option);
    t.core.write_register(TRISA + c.port, c.tris);
    t.core.write_register(PORTA + c.port, c.latch);
    t.core.drive(c.port, c.bit, c.drive);
    EXPECT_EQ(t.core.pin_level(c.port, c.bit), c.level);
    EXPECT_EQ(bool(t.core.read_register(PORTA + c.port) >> c.bit & 1), c.level) << "the port reads the pin";
  }
}

TEST(Pins, PcfgsAnalogPinsReadZeroAndTheOthersTheirLevel) {
  Target t;
  for (int bit : {0, 1, 2, 3, 5}) t.core.drive(A, bit, Drive::high);
  for (int bit : {0, 1, 2}) t.core.drive(4, bit, Drive::high);
  const struct {
    uint8_t pcfg, porta, porte;
  } cases[] = {{0x00, 0x00, 0x00}, {0x06, 0x2F, 0x07}, {0x0E, 0x2E, 0x07}, {0x04, 0x24, 0x07}, {0x09, 0x00, 0x06}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcfg);
    t.core.write_register(ADCON1, c.pcfg);
    EXPECT_EQ(t.core.read_register(PORTA), c.porta);
    EXPECT_EQ(t.core.read_register(PORTE), c.porte);
  }
}

TEST(Pins, AnEdgeOnRb0InIntedgsDirectionSetsIntfAndInterrupts) {
  const struct {
    uint8_t option;
    Drive first, second;
    bool intf_after_first, intf_after_second;
  } cases[] = {
      {0xFF, Drive::high, Drive::low, true, false},  // INTEDG 1: rising
      {0xBF, Drive::high, Drive::low, false, true},  // INTEDG 0: falling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Target t({}, c.option);
    t.core.drive(B, 0, c.first);
    EXPECT_EQ(bool(t.intcon() & IC_INTF), c.intf_after_first);
    t.core.write_register(INTCON, 0);
    t.core.drive(B, 0, c.second);
    EXPECT_EQ(bool(t.intcon() & IC_INTF), c.intf_after_second);
  }
  Target t;
  t.core.write_register(INTCON, IC_GIE | IC_INTE);
  t.core.drive(B, 0, Drive::high);
  EXPECT_EQ(t.core.step(), 3) << "the next instruction and the call to the vector";
  EXPECT_EQ(t.core.pc(), INTERRUPT_VECTOR);
}

TEST(Pins, AnRbChangeOnAnInputSetsRbifUntilPortbIsRead) {
  // 0: clear RBIF with the mismatch still there; 1: read PORTB; 2: clear RBIF again.
  Target t({bcf(INTCON, 0), movf_w(PORTB), bcf(INTCON, 0), NOP});
  t.core.drive(B, 1, Drive::high);  // RB3:0 have no change interrupt
  EXPECT_EQ(t.intcon() & IC_RBIF, 0);
  t.core.drive(B, 6, Drive::high);
  EXPECT_EQ(t.intcon() & IC_RBIF, IC_RBIF);
  t.core.step();
  EXPECT_EQ(t.intcon() & IC_RBIF, IC_RBIF) << "the mismatch sets it again";
  t.steps(2);
  EXPECT_EQ(t.core.w(), 0x42);
  EXPECT_EQ(t.intcon() & IC_RBIF, 0) << "the read ended the mismatch";

  t.core.write_register(TRISB, 0x0F);  // RB7:4 outputs: no change interrupt from them
  t.core.write_register(PORTB, 0xF0);
  EXPECT_EQ(t.intcon() & IC_RBIF, 0);
}

TEST(Pins, Tmr0CountsT0ckiEdgesAsT0seSelectsThroughThePrescaler) {
  const struct {
    uint8_t option;
    int edges;  // full pulses: rising then falling
    uint8_t tmr0;
  } cases[] = {
      {OPT_RBPU | OPT_T0CS | OPT_PSA, 5, 5},             // rising edges
      {OPT_RBPU | OPT_T0CS | OPT_T0SE | OPT_PSA, 5, 5},  // falling edges
      {OPT_RBPU | OPT_T0CS, 8, 4},                       // through 1:2
      {OPT_RBPU | OPT_PSA, 8, 0},                        // T0CS 0: the pin is not TMR0's clock
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    Target t({}, c.option);
    t.core.write_register(TMR0, 0);
    for (int i = 0; i < c.edges; ++i) {
      t.core.drive(A, 4, Drive::high);
      if (c.option & OPT_T0SE) {
        EXPECT_EQ(t.core.read_register(TMR0), uint8_t(i)) << "not on the rising edge";
      }
      t.core.drive(A, 4, Drive::low);
    }
    EXPECT_EQ(t.core.read_register(TMR0), c.tmr0);
  }
}

// Drives pins at given cycles and keeps the changes it hears of.
struct Script final : Outside {
  struct Event {
    uint64_t cycle;
    int port, bit;
    Drive drive;
  };
  PicCore* core = nullptr;
  std::vector<Event> events;
  size_t next = 0;
  std::vector<std::pair<uint64_t, uint8_t>> port_b;  // (cycle, levels)
  std::vector<uint64_t> arrivals;

  uint64_t due() const override { return next < events.size() ? events[next].cycle : NEVER; }
  void arrive(uint64_t cycle) override {
    arrivals.push_back(cycle);
    for (; next < events.size() && events[next].cycle <= cycle; ++next)
      core->drive(events[next].port, events[next].bit, events[next].drive);
  }
  void pins_changed(uint64_t cycle, int port, uint8_t levels) override {
    if (port == B) port_b.emplace_back(cycle, levels);
  }
};

TEST(Pins, TheOutsidesEventsArriveAtTheirCyclesAndWakeASleepingCore) {
  // SLEEP at 0 (cycle 0), woken by RB0's edge during cycle 500: the NOP after it runs at 501,
  // as in gpsim, in the step after the one that woke the core.
  Target t({SLEEP, NOP, NOP});
  Script s;
  s.core = &t.core;
  s.events = {{500, B, 0, Drive::high}, {503, B, 0, Drive::low}};
  t.core.write_register(INTCON, IC_INTE);
  t.core.set_outside(&s);
  t.core.step();
  while (t.core.sleeping()) t.core.step();
  EXPECT_EQ(t.core.cycles(), 501u);
  EXPECT_EQ(t.core.pc(), 1);
  EXPECT_TRUE(t.intcon() & IC_INTF);
  t.steps(3);
  EXPECT_EQ(s.arrivals, (std::vector<uint64_t>{500, 503}));
  EXPECT_FALSE(t.core.pin_level(B, 0));
  // The engine tells of a driven change at the boundary it counts at.
  EXPECT_EQ(s.port_b, (std::vector<std::pair<uint64_t, uint8_t>>{{501, 0x01}, {504, 0x00}}));
  t.core.set_outside(nullptr);
}

TEST(Pins, TheOutsideHearsTheProgramsOutputsAtTheEndOfTheWritingInstruction) {
  // 0: TRISB := 0 (bank 1), 3: PORTB := 0x81, 5: BCF PORTB,7
  Target t({0x1683, 0x0186, 0x1283, 0x3081, movwf(PORTB), bcf(PORTB, 7), NOP});
  Script s;
  s.core = &t.core;
  t.core.set_outside(&s);
  t.steps(7);
  EXPECT_EQ(s.port_b, (std::vector<std::pair<uint64_t, uint8_t>>{{5, 0x81}, {6, 0x01}}));
  t.core.set_outside(nullptr);
}

TEST(Usart, TheReceiverKeepsTwoBytesBehindRcregAndAThirdSetsOerr) {
  Target t({movf_w(RCREG), movf_w(RCREG), movf_w(RCREG), NOP});
  t.core.receive('x');
  EXPECT_EQ(t.core.read_register(PIR1), 0) << "without SPEN and CREN nothing is received";
  t.core.write_register(RCSTA, RC_SPEN | RC_CREN | RC_OERR | RC_FERR);
  EXPECT_EQ(t.core.read_register(RCSTA), RC_SPEN | RC_CREN) << "OERR and FERR are the receiver's";
  t.core.receive('a');
  t.core.receive('b');
  t.core.receive('c');
  EXPECT_EQ(t.core.read_register(PIR1), PIR1_RCIF);
  EXPECT_EQ(t.core.read_register(RCSTA) & RC_OERR, RC_OERR);
  EXPECT_EQ(t.core.read_register(RCREG), 'a') << "the debugger's look takes nothing";
  t.core.step();
  EXPECT_EQ(t.core.w(), 'a');
  EXPECT_EQ(t.core.read_register(PIR1), PIR1_RCIF);
  t.core.step();
  EXPECT_EQ(t.core.w(), 'b');
  EXPECT_EQ(t.core.read_register(PIR1), 0);
  t.core.receive('d');
  EXPECT_EQ(t.core.read_register(PIR1), 0) << "OERR stops the receiver";
  t.core.write_register(RCSTA, RC_SPEN);
  t.core.write_register(RCSTA, RC_SPEN | RC_CREN);
  EXPECT_EQ(t.core.read_register(RCSTA), RC_SPEN | RC_CREN) << "clearing CREN cleared OERR";
  t.core.receive('e');
  t.core.step();
  EXPECT_EQ(t.core.w(), 'e');
}

TEST(Usart, AFrameAtAnotherRateIsReadAsTheReceiversSamplesFindItAndAStopBitSampledLowSetsFerr) {
  Target t({movf_w(RCREG), movf_w(RCREG), NOP});
  t.core.write_register(RCSTA, RC_SPEN | RC_CREN);  // SPBRG 0, BRGH 0: 16 cycles a bit
  t.core.receive(0x55, 16);
  // At 18 cycles a bit, the receiver's samples (the middle of each of its own 16-cycle bits)
  // read data bits 0, 1, 2, 3, 3, 4, 5, 6 and data bit 7 (0) in the place of the stop bit.
  t.core.receive(0x55, 18);
  EXPECT_EQ(t.core.read_register(RCSTA) & RC_FERR, 0) << "the byte RCREG shows next was framed well";
  t.core.step();
  EXPECT_EQ(t.core.w(), 0x55);
  EXPECT_EQ(t.core.read_register(RCSTA) & RC_FERR, RC_FERR);
  t.core.step();
  EXPECT_EQ(t.core.w(), 0xA5);
  EXPECT_EQ(t.core.read_register(RCSTA) & RC_FERR, 0);
}

}  // namespace
