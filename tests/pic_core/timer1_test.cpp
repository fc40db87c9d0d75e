// TMR1 on the instruction clock: its prescaler, the writes of its bytes, its overflow flag and
// interrupt, and the stop in SLEEP.

#include <gtest/gtest.h>

#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"

namespace {

using namespace pic;

constexpr uint16_t NOP = 0x0000;
constexpr uint16_t SLEEP = 0x0063;
constexpr uint16_t MOVWF_T1CON = 0x0090, MOVWF_TMR1H = 0x008F;

struct Target : pic_test::LoadedCore {
  explicit Target(std::vector<uint16_t> words) : LoadedCore(words) {}
  uint16_t tmr1() const { return uint16_t(core.read_register(TMR1L) | core.read_register(TMR1H) << 8); }
};

TEST(Timer1, CountsThroughItsPrescalerFromTheWriteThatStartsIt) {
  const struct {
    uint8_t t1con;
    int steps;
    uint16_t expected;
  } cases[] = {
      {T1_ON, 10, 10},             // the write's own cycle counts
      {T1_ON | 0x30, 80, 10},      // 1:8
      {T1_ON | T1_CS, 10, 0},      // T1CKI is not modelled: it stands still
      {0, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t1con);
    Target t({MOVWF_T1CON});
    t.core.write_register(TMR1L, 0);
    t.core.write_register(TMR1H, 0);
    t.core.set_w(c.t1con);
    t.steps(c.steps);
    EXPECT_EQ(t.tmr1(), c.expected);
  }
}

TEST(Timer1, AWriteOfTheHighByteKeepsTheLowOneAndOverflowInterrupts) {
  Target t({MOVWF_TMR1H});
  t.core.write_register(T1CON, T1_ON);
  t.core.write_register(TMR1L, 0xF0);
  t.core.set_w(0xFF);
  t.core.write_register(PIE1, PIR1_TMR1IF);
  t.core.write_register(INTCON, IC_GIE | IC_PEIE);
  t.core.step();  // TMR1H := FF at cycle 0, TMR1L 0xF0 counts on
  EXPECT_EQ(t.tmr1(), 0xFFF1);
  t.steps(14);
  EXPECT_EQ(t.tmr1(), 0xFFFF);
  EXPECT_EQ(t.core.read_register(PIR1), 0);
  t.core.step();
  EXPECT_EQ(t.core.read_register(PIR1), PIR1_TMR1IF);
  EXPECT_EQ(t.core.pc(), INTERRUPT_VECTOR);
  EXPECT_EQ(t.tmr1(), 2) << "counting on through the interrupt's two cycles";
}

TEST(Timer1, StandsStillInSleep) {
  Target t({SLEEP});
  t.core.write_register(T1CON, T1_ON);
  t.core.write_register(TMR1L, 0);
  t.core.write_register(TMR1H, 0);
  t.steps(5);  // SLEEP, then time passes with nothing to wake the core
  EXPECT_TRUE(t.core.sleeping());
  EXPECT_EQ(t.tmr1(), 1) << "SLEEP's own cycle";
  t.core.write_register(INTCON, IC_INTE | IC_INTF);
  t.steps(2);  // woken: the next instruction and one more
  EXPECT_EQ(t.tmr1(), 3);
}

}  // namespace
