// TMR0 with its prescaler, the hold after a write, the overflow flag and the interrupt it
// raises.

#include <gtest/gtest.h>

#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"

namespace {

using namespace pic;

// Checks timer 0, interrupts, reset values and the register and stack access a debugger uses, by
// stepping a simulated core through tiny programs and comparing its registers with hand-counted
// cycles. Target fills program memory, sets OPTION_REG and zeroes TMR0, so in the timer tests the
// count starts at a known point. State is then changed in two ways with different effects: an
// instruction such as MOVWF TMR0 holds the count, while write_register sets it with no hold. The
// reset and debugger tests use a bare PicCore instead.
constexpr uint16_t NOP = 0x0000;
constexpr uint16_t MOVLW_10 = 0x3010;
constexpr uint16_t MOVWF_TMR0 = 0x0081;
constexpr uint16_t MOVF_TMR0_W = 0x0801;
constexpr uint16_t GOTO_SELF_0 = 0x2800;
constexpr uint16_t BCF_INTCON_T0IF = 0x110B;
constexpr uint16_t RETFIE = 0x0009;
constexpr uint16_t CLRWDT = 0x0064;

// T0CS 0, the prescaler on the watchdog, PORTB's pull-ups off (they would change its pins).
constexpr uint8_t INTERNAL_NO_PRESCALER = OPT_RBPU | OPT_PSA;

// A core whose program memory holds NOPs and the given words from address 0.
struct Target : pic_test::LoadedCore {
  // A TMR0 write through write_register starts no hold, which is why ten steps after construction
  // give exactly 10. Passing another option value replaces the default whole, so a test that wants
  // the prescaler off must pass OPT_PSA itself.
  explicit Target(std::vector<uint16_t> words = {}, uint8_t option = INTERNAL_NO_PRESCALER) : LoadedCore(words) {
    core.write_register(OPTION_REG, option);
    core.write_register(TMR0, 0);
  }
  uint8_t tmr0() const { return core.read_register(TMR0); }
};

TEST(Timer0, CountsInstructionCyclesWithoutPrescaler) {
  Target t;
  t.steps(10);
  EXPECT_EQ(t.tmr0(), 10);
  EXPECT_EQ(t.core.read_register(0x101), 10) << "bank 2 copy";
}

TEST(Timer0, TwoCycleInstructionsCountTwice) {
  Target t({GOTO_SELF_0});
  t.steps(5);
  EXPECT_EQ(t.tmr0(), 10);
}

TEST(Timer0, StandsStillOnTheAbsentT0ckiPin) {
  Target t({}, OPT_T0CS | OPT_PSA);
  // 300 cycles would leave 300 - 256 = 44 in TMR0 if it still counted instruction cycles, so a
  // wrap cannot pass for standing still.
  t.steps(300);
  EXPECT_EQ(t.tmr0(), 0);
}

TEST(Timer0, PrescalerDividesByTwoToThePowerOfPsPlusOne) {
  // The ratio is 2^(PS+1): PS 3 divides by 16, so 64 cycles give 4. The pairs 10 and 11, and 255
  // and 768, check that an unfinished division does not show in TMR0.
  const struct {
    uint8_t ps;
    int cycles;
    uint8_t expected;
  } cases[] = {{0, 10, 5}, {0, 11, 5}, {3, 64, 4}, {7, 255, 0}, {7, 256 * 3, 3}};
  for (const auto& c : cases) {
    Target t({}, c.ps);
    t.steps(c.cycles);
    EXPECT_EQ(t.tmr0(), c.expected) << "PS " << int(c.ps) << " after " << c.cycles << " cycles";
  }
}

// After a write, the next two reads see the written value; counting resumes after that.
TEST(Timer0, WriteHoldsTheCountForTwoCycles) {
  Target t({MOVLW_10, MOVWF_TMR0, MOVF_TMR0_W, MOVF_TMR0_W, MOVF_TMR0_W, MOVF_TMR0_W});
  // Runs the load and the write. Each later MOVF reads TMR0 before its own cycle counts, so the
  // hold covers the write's cycle and the first read's, and the third read is the first to see
  // 0x11.
  t.steps(2);
  std::vector<int> reads;
  for (int i = 0; i < 4; ++i) {
    t.core.step();
    reads.push_back(t.core.w());
  }
  EXPECT_EQ(reads, (std::vector<int>{0x10, 0x10, 0x11, 0x12}));
}

TEST(Timer0, WriteClearsThePrescaler) {
  Target t({NOP, NOP, NOP, MOVWF_TMR0}, 1);  // 1:4
  t.core.set_w(0);
  t.steps(4);  // three counts in the prescaler, then the write
  // Had the three earlier counts survived the write, the first new one would complete a group of
  // four and TMR0 would already be 1 here.
  t.steps(4);  // one held, three counted
  EXPECT_EQ(t.tmr0(), 0);
  t.steps(1);
  EXPECT_EQ(t.tmr0(), 1);
}

TEST(Timer0, OverflowSetsT0ifWithoutInterruptWhenGieClear) {
  Target t;
  t.core.write_register(TMR0, 0xFF);
  t.core.write_register(INTCON, IC_T0IE);
  t.core.step();
  EXPECT_EQ(t.tmr0(), 0);
  EXPECT_EQ(t.core.read_register(INTCON), IC_T0IE | IC_T0IF);
  EXPECT_EQ(t.core.pc(), 1);
}

// The handler sits at words 4 and 5 and the interrupted code at 0x10, so the PC shows which of
// them is running. T0IF must be cleared before RETFIE sets GIE again, or the interrupt would be
// taken once more.
TEST(Timer0, OverflowInterruptCallsTheVectorAndRetfieReturns) {
  std::vector<uint16_t> program(0x20, NOP);
  program[4] = BCF_INTCON_T0IF;
  program[5] = RETFIE;
  Target t(program);
  t.core.set_pc(0x10);
  t.core.write_register(TMR0, 0xFF);
  t.core.write_register(INTCON, IC_GIE | IC_T0IE);

  EXPECT_EQ(t.core.step(), 3) << "the instruction and the call to the vector";
  EXPECT_EQ(t.core.pc(), INTERRUPT_VECTOR);
  EXPECT_EQ(t.core.stack_pointer(), 1);
  EXPECT_EQ(t.core.stack_entry(0), 0x11);
  EXPECT_EQ(t.core.read_register(0x18B), IC_T0IE | IC_T0IF) << "GIE cleared in every bank's copy";

  t.steps(2);
  EXPECT_EQ(t.core.pc(), 0x11);
  EXPECT_EQ(t.core.stack_pointer(), 0);
  EXPECT_EQ(t.core.read_register(INTCON), IC_GIE | IC_T0IE);
}

TEST(Interrupt, RetfieWithTheFlagStillSetComesStraightBack) {
  std::vector<uint16_t> program(0x20, NOP);
  program[4] = RETFIE;
  // T0CS keeps the timer still, so the flag set by hand is the one interrupt source.
  Target t(program, OPT_T0CS | OPT_PSA);
  t.core.set_pc(0x10);
  t.core.write_register(INTCON, IC_GIE | IC_INTE | IC_INTF);
  t.core.step();
  EXPECT_EQ(t.core.pc(), INTERRUPT_VECTOR);
  t.core.step();
  EXPECT_EQ(t.core.pc(), INTERRUPT_VECTOR);
  // RETFIE popped 0x11 and the new interrupt pushed it again. Had the instruction at 0x11 run in
  // between, the entry would be 0x12.
  EXPECT_EQ(t.core.stack_pointer(), 1);
  EXPECT_EQ(t.core.stack_entry(0), 0x11);
}

TEST(Interrupt, EnabledFlagWithoutGieWaits) {
  Target t({}, OPT_T0CS | OPT_PSA);
  t.core.write_register(INTCON, IC_RBIE | IC_RBIF | IC_T0IE);
  t.steps(3);
  EXPECT_EQ(t.core.pc(), 3);
  EXPECT_EQ(t.core.stack_pointer(), 0);
}


TEST(PowerSaving, ClrwdtClearsThePrescalerOnlyWhenTheWatchdogHasIt) {
  // With PSA 0 the prescaler is the timer's: CLRWDT leaves its count.
  Target t({NOP, CLRWDT, NOP, NOP}, 1);  // 1:4
  // Four cycles fill 1:4 exactly; if CLRWDT in the second had cleared the count, TMR0 would still
  // be 0.
  t.steps(4);
  EXPECT_EQ(t.tmr0(), 1);
}

TEST(Reset, PowerOnAndPinResetValues) {
  PicCore core;
  EXPECT_EQ(core.w(), POWER_ON_W);
  EXPECT_EQ(core.read_register(STATUS), 0x1C);
  EXPECT_EQ(core.read_register(0x183), 0x1C);
  EXPECT_EQ(core.read_register(OPTION_REG), 0xFF);
  EXPECT_EQ(core.read_register(0x181), 0xFF);
  EXPECT_EQ(core.read_register(TMR0), 0xBD);
  EXPECT_EQ(core.read_register(TRISB), 0xFF);
  EXPECT_EQ(core.pc(), 0);

  // These registers get values that differ from their reset values, so a register the reset
  // forgets shows up. RAM and W are set to check the opposite, that a reset leaves them alone.
  core.write_register(STATUS, 0xFF);
  core.write_register(PCLATH, 0x1F);
  core.write_register(INTCON, 0xFF);
  core.write_register(OPTION_REG, 0x00);
  core.write_register(0x20, 0x42);
  core.set_w(0x33);
  core.set_pc(0x123);
  core.reset();
  EXPECT_EQ(core.read_register(STATUS), 0x1F) << "bank bits cleared, TO, PD and flags kept";
  EXPECT_EQ(core.read_register(PCLATH), 0);
  EXPECT_EQ(core.read_register(INTCON), IC_RBIF);
  EXPECT_EQ(core.read_register(OPTION_REG), 0xFF);
  EXPECT_EQ(core.read_register(0x20), 0x42);
  EXPECT_EQ(core.w(), 0x33);
  EXPECT_EQ(core.pc(), 0);
}

TEST(DebuggerView, PclWriteMovesThePcAndIndfHoldsNothing) {
  PicCore core;
  // PCLATH goes first because the PCL write joins it to the new low byte: 0x05 and 0x67 make
  // 0x0567. Both addresses are copies in other banks.
  core.write_register(0x18A, 0x05);
  core.write_register(0x102, 0x67);
  EXPECT_EQ(core.pc(), 0x0567);
  EXPECT_EQ(core.read_register(0x82), 0x67);
  core.write_register(0x80, 0x99);
  EXPECT_EQ(core.read_register(0x00), 0);
  EXPECT_EQ(core.read_register(-1), 0);
  EXPECT_EQ(core.read_register(DATA_BYTES), 0);
  core.write_register(DATA_BYTES, 1);  // ignored, touches nothing
}

TEST(DebuggerView, StackBytesAreTopFirstLittleEndian) {
  PicCore core;
  core.set_stack_pointer(2);
  core.set_stack_entry(0, 0x1234);
  core.set_stack_entry(1, 0x0567);
  // Each entry takes two bytes, low byte first, with entry 0 at bytes 0 and 1. Writing 0x00, 0x01
  // back therefore gives 0x0100.
  std::array<uint8_t, STACK_VIEW_BYTES> bytes{};
  core.stack_view(bytes);
  EXPECT_EQ(bytes[0], 0x34);
  EXPECT_EQ(bytes[1], 0x12);
  EXPECT_EQ(bytes[2], 0x67);
  EXPECT_EQ(bytes[3], 0x05);
  bytes[0] = 0x00;
  bytes[1] = 0x01;
  core.set_stack_view(bytes);
  EXPECT_EQ(core.stack_entry(0), 0x0100);
}

}  // namespace
