// TMR2 on the instruction clock: its prescaler, its match with PR2, the postscaler that sets
// TMR2IF, the writes that clear both scalers, and the stop in SLEEP.

#include <gtest/gtest.h>

#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"

namespace {

using namespace pic;

constexpr uint16_t NOP = 0x0000;
constexpr uint16_t SLEEP = 0x0063;
constexpr uint16_t MOVWF_TMR2 = 0x0091, MOVWF_T2CON = 0x0092;

struct Target : pic_test::LoadedCore {
  explicit Target(std::vector<uint16_t> words) : LoadedCore(words) {}
  uint8_t tmr2() const { return core.read_register(TMR2); }
  bool flag() const { return core.read_register(PIR1) & PIR1_TMR2IF; }
};

TEST(Timer2, CountsThroughItsScalersToTheMatchWithPr2) {
  const struct {
    uint8_t t2con, pr2;
    int steps;
    uint8_t expected;
    bool flag;
  } cases[] = {
      {T2_ON, 0xFF, 10, 10, false},       // the write's own cycle counts
      {T2_ON | 1, 0xFF, 40, 10, false},   // 1:4
      {T2_ON | 3, 0xFF, 160, 10, false},  // 1:16
      {T2_ON, 4, 4, 4, false},            // at PR2: the match is on the next increment
      {T2_ON, 4, 5, 0, true},
      {T2_ON, 4, 7, 2, true},
      {T2_ON | 0x08, 4, 9, 4, false},     // postscaler 1:2: the second match sets the flag
      {T2_ON | 0x08, 4, 10, 0, true},
      {T2_ON | 0x78 | 1, 0, 63, 0, false},  // 1:16 after 1:4, PR2 0: a match every 4 cycles
      {T2_ON | 0x78 | 1, 0, 64, 0, true},
      {0, 4, 10, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "T2CON " << int(c.t2con) << " PR2 " << int(c.pr2) << " steps " << c.steps);
    Target t({MOVWF_T2CON});
    t.core.write_register(PR2, c.pr2);
    t.core.set_w(c.t2con);
    t.steps(c.steps);
    EXPECT_EQ(t.tmr2(), c.expected);
    EXPECT_EQ(t.flag(), c.flag);
  }
}

TEST(Timer2, AWriteOfTmr2ClearsThePostscalerAndTheFlagInterrupts) {
  Target t({NOP, NOP, NOP, NOP, NOP, MOVWF_TMR2});
  t.core.write_register(PR2, 1);
  t.core.write_register(T2CON, T2_ON | 0x18);  // 1:4: every fourth match
  t.core.set_w(0);
  t.steps(6);  // two matches (cycles 2 and 4), then the write at cycle 5 clears their count
  EXPECT_FALSE(t.flag());
  t.steps(6);  // matches at cycles 7, 9 and 11
  EXPECT_FALSE(t.flag());
  t.core.write_register(PIE1, PIR1_TMR2IF);
  t.core.write_register(INTCON, IC_GIE | IC_PEIE);
  t.core.step();  // the fourth match after the write, at cycle 13
  EXPECT_TRUE(t.flag());
  EXPECT_EQ(t.core.pc(), INTERRUPT_VECTOR);
}

TEST(Timer2, AbovePr2ItCountsThroughZeroWithNoMatch) {
  Target t({});
  t.core.write_register(TMR2, 0xFE);
  t.core.write_register(PR2, 2);
  t.core.write_register(T2CON, T2_ON);
  t.steps(2);
  EXPECT_EQ(t.tmr2(), 0);
  EXPECT_FALSE(t.flag());
  t.steps(3);  // 1, 2, then the match's 0
  EXPECT_EQ(t.tmr2(), 0);
  EXPECT_TRUE(t.flag());
}

TEST(Timer2, StandsStillInSleepAndDoesNotWakeTheCore) {
  Target t({SLEEP});
  t.core.write_register(PR2, 3);
  t.core.write_register(T2CON, T2_ON);
  t.core.write_register(PIE1, PIR1_TMR2IF);
  t.core.write_register(INTCON, IC_PEIE);
  t.steps(20);
  EXPECT_TRUE(t.core.sleeping());
  EXPECT_EQ(t.tmr2(), 1) << "SLEEP's own cycle";
  EXPECT_FALSE(t.flag());
  t.core.write_register(INTCON, IC_PEIE | IC_INTE | IC_INTF);
  t.steps(4);  // woken: the next instruction and three more reach the match
  EXPECT_TRUE(t.flag());
}

}  // namespace
