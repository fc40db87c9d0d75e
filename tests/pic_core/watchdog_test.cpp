// The watchdog (its time-out through OPTION's prescaler, CLRWDT, the reset with TO and PD) and
// SLEEP (the clock stands until the watchdog or an enabled interrupt flag wakes the core).

#include <gtest/gtest.h>

#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"

namespace {

using namespace pic;

constexpr uint16_t NOP = 0x0000;
constexpr uint16_t SLEEP = 0x0063;
constexpr uint16_t CLRWDT = 0x0064;
constexpr uint16_t GOTO_0 = 0x2800;
constexpr uint16_t GOTO_2 = 0x2802;
constexpr uint16_t MOVLW_0A = 0x300A;  // PSA 1, PS 2: the watchdog's 1:4
constexpr uint16_t MOVWF_OPTION = 0x0081;  // bank 1 selected
constexpr uint16_t BSF_STATUS_RP0 = 0x1683;
constexpr uint64_t PERIOD = 1000;

constexpr uint8_t TO_PD = ST_TO | ST_PD;

// NOPs with the given words from 0, OPTION_REG as given, the watchdog at PERIOD cycles.
struct Target : pic_test::LoadedCore {
  explicit Target(std::vector<uint16_t> words, uint8_t option = OPT_PSA) : LoadedCore(words) {
    core.write_register(OPTION_REG, option);
    core.set_watchdog(PERIOD);
  }
  uint8_t to_pd() const { return core.read_register(STATUS) & TO_PD; }
};

TEST(Watchdog, TimesOutThroughThePrescalerAndResetsWithToClear) {
  struct Case {
    const char* name;
    uint8_t option;
    uint64_t timeout;
  };
  const Case cases[] = {
      {"1:1", OPT_PSA, PERIOD},
      {"1:8", OPT_PSA | 3, 8 * PERIOD},
      {"prescaler on TMR0", 7, PERIOD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t({NOP, GOTO_0 | 1}, c.option);  // a loop of two cycles from 1
    t.core.write_register(STATUS, 0x1C);
    const RunResult r = t.core.run(100 * PERIOD);
    EXPECT_EQ(r.reason, StopReason::watchdog);
    // At the end of the instruction in which the time-out falls: the loop's cycles are odd.
    EXPECT_EQ(t.core.cycles(), c.timeout + 1);
    EXPECT_EQ(t.core.pc(), 0);
    EXPECT_EQ(t.to_pd(), ST_PD);
    EXPECT_EQ(t.core.read_register(OPTION_REG), 0xFF) << "a reset's OPTION_REG";
    EXPECT_EQ(t.core.take_events() & EVENT_WATCHDOG_RESET, EVENT_WATCHDOG_RESET);
    // Counting starts again at the reset, now through the reset's 1:128.
    const uint64_t reset_at = t.core.cycles();
    EXPECT_EQ(t.core.run(1000 * PERIOD).reason, StopReason::watchdog);
    EXPECT_EQ(t.core.cycles() - reset_at, 128 * PERIOD + 1);
  }
}

TEST(Watchdog, ClrwdtInTimeKeepsItQuietAndSetsToPd) {
  Target t({CLRWDT, GOTO_0});  // 3 cycles a pass
  t.core.write_register(STATUS, 0);
  const RunResult r = t.core.run(100 * PERIOD);
  EXPECT_EQ(r.reason, StopReason::limit);
  EXPECT_EQ(t.to_pd(), TO_PD);
  EXPECT_EQ(t.core.take_events(), EVENT_CLRWDT);
}

TEST(Watchdog, DisabledOrMovedByOption) {
  Target off({GOTO_0});
  off.core.set_watchdog(0);
  EXPECT_EQ(off.core.run(100 * PERIOD).reason, StopReason::limit);

  // A write of OPTION_REG halfway to 1:4 moves the time-out to four periods from the clear.
  Target t({BSF_STATUS_RP0, MOVLW_0A, MOVWF_OPTION, GOTO_0 | 3});
  EXPECT_EQ(t.core.run(100 * PERIOD).reason, StopReason::watchdog);
  EXPECT_GE(t.core.cycles(), 4 * PERIOD);
  EXPECT_LE(t.core.cycles(), 4 * PERIOD + 1);
}

TEST(Sleep, WatchdogWakesAfterSleepWithPdAndToClear) {
  Target t({NOP, SLEEP, NOP, GOTO_2 | 1});
  t.core.step();
  t.core.step();  // SLEEP at cycle 1
  EXPECT_TRUE(t.core.sleeping());
  EXPECT_EQ(t.to_pd(), ST_TO);
  EXPECT_EQ(t.core.pc(), 2);
  EXPECT_EQ(t.core.take_events(), EVENT_SLEEP);
  // The clock stands: one step is the time to the watchdog's time-out, counted from SLEEP.
  EXPECT_EQ(t.core.step(), int(PERIOD));  // from the end of SLEEP
  EXPECT_FALSE(t.core.sleeping());
  EXPECT_EQ(t.core.cycles(), 2 + PERIOD);
  EXPECT_EQ(t.core.pc(), 2) << "a wake-up, not a reset";
  EXPECT_EQ(t.to_pd(), 0);
  EXPECT_EQ(t.core.take_events(), EVENT_WAKE);
  t.core.step();
  EXPECT_EQ(t.core.pc(), 3);
}

TEST(Sleep, EnabledInterruptFlagWakesWithOrWithoutGie) {
  for (const bool gie : {false, true}) {
    SCOPED_TRACE(gie ? "GIE" : "no GIE");
    Target t({SLEEP, NOP, NOP});
    t.core.set_watchdog(0);
    t.core.step();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.core.step(), 1) << "nothing wakes it: time passes";
    EXPECT_TRUE(t.core.sleeping());
    t.core.write_register(INTCON, uint8_t((gie ? IC_GIE : 0) | IC_INTE | IC_INTF));
    t.core.step();
    EXPECT_FALSE(t.core.sleeping());
    EXPECT_EQ(t.to_pd(), ST_TO);
    // The instruction after SLEEP runs first; with GIE the vector follows it.
    EXPECT_EQ(t.core.pc(), gie ? INTERRUPT_VECTOR : 2);
    if (gie) {
      EXPECT_EQ(t.core.stack_entry(0), 2);
    }
  }
}

TEST(Sleep, PendingInterruptMakesSleepANop) {
  Target t({SLEEP, NOP});
  t.core.write_register(STATUS, 0x1C);
  t.core.write_register(INTCON, IC_RBIE | IC_RBIF);
  t.core.step();
  EXPECT_FALSE(t.core.sleeping());
  EXPECT_EQ(t.to_pd(), TO_PD);
  EXPECT_EQ(t.core.take_events(), 0);
}

}  // namespace
