// Whole programs assembled by gpasm, run to breakpoints and checked there.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/pic_core.h"
#include "pic_test_support.h"

namespace {

using namespace pic;

// Assembles small programs, loads them into a core, runs them to breakpoints at fixed addresses
// and checks registers, W and the stack at the stops. Each test calls load() first, then sets its
// breakpoints and runs. The core keeps its state between runs, so each run goes on from the last
// stop. The step limit makes a program that misses its breakpoint fail a check instead of looping
// on.
constexpr uint64_t ENOUGH = 1'000'000;

class Program : public ::testing::Test {
protected:
  PicCore core;

  void SetUp() override {
    if (!pic_test::gpasm_installed()) GTEST_SKIP() << "gpasm is not installed";
  }
  // Loads the program; the caller places its breakpoints at fixed addresses (org).
  void load(const std::string& body) {
    // A failed assembly gives an empty vector, which the size check catches before anything is
    // loaded.
    const std::vector<uint16_t> words = pic_test::assemble(pic_test::source(body));
    ASSERT_EQ(words.size(), size_t(PROGRAM_WORDS));
    core.load(0, words);
  }
  void run_to(uint16_t address) {
    const RunResult r = core.run(ENOUGH);
    ASSERT_EQ(r.reason, StopReason::breakpoint);
    ASSERT_EQ(core.pc(), address);
  }
};

TEST_F(Program, CountingLoopStopsAtEachPass) {
  load(pic_test::COUNTING_LOOP);
  core.set_breakpoint(0x10, true);
  core.set_breakpoint(0x40, true);
  // The breakpoint stands before the increment, so the stop on pass n sees n finished increments:
  // 0 at the first, 9 at the tenth.
  for (int pass = 0; pass < 10; ++pass) {
    run_to(0x10);
    EXPECT_EQ(core.read_register(0x20), pass);
  }
  run_to(0x40);
  EXPECT_EQ(core.read_register(0x20), 10);
  EXPECT_EQ(core.w(), 0);
  EXPECT_EQ(core.read_register(STATUS) & ST_Z, ST_Z);
  EXPECT_EQ(core.stack_pointer(), 0);
}

TEST_F(Program, NestedCallsAcrossPagesUseTheStack) {
  load(pic_test::NESTED_CALLS);
  core.set_breakpoint(0x801, true);
  core.set_breakpoint(0x40, true);
  run_to(0x801);
  EXPECT_EQ(core.w(), 5);
  EXPECT_EQ(core.stack_pointer(), 3);
  std::vector<uint16_t> stack;
  for (int d = 0; d < 3; ++d) stack.push_back(core.stack_entry(d));
  EXPECT_EQ(stack, (std::vector<uint16_t>{0x106, 0x101, 0x002})) << "third -> second -> first -> main";
  // PCLATH bits 3 and 4 choose the page for CALL and GOTO. They still say page 1 after the return,
  // so without the program's second pagesel "goto finished" would land at 0x840 instead of 0x40.
  EXPECT_EQ(core.read_register(PCLATH) & 0x18, 0x08);

  run_to(0x40);
  EXPECT_EQ(core.w(), 8);
  EXPECT_EQ(core.stack_pointer(), 0);
}

TEST_F(Program, RetlwTableThroughComputedJump) {
  load(pic_test::RETLW_TABLE);
  core.set_breakpoint(0x40, true);
  run_to(0x40);
  // ADDWF PCL adds to the address after itself: index 4 gives 0xFB + 4 = 0xFF, the last table
  // entry at 0x3FF. A sixth entry would carry out of the low byte and jump to 0x300.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(core.read_register(0x30 + i), 0x11 * (i + 1)) << i;
  EXPECT_EQ(core.read_register(PCLATH), 0x03);
}

TEST_F(Program, IndirectClearAcrossBanks2And3) {
  // IRP adds 0x100 to FSR, so this clears 0x120-0x16F and 0x1A0-0x1EF. The jump from 0x70 to 0xA0
  // skips the shared bytes and bank 3's special registers.
  load(R"(
        org     0
        bsf     STATUS,IRP
        movlw   0x20
        movwf   FSR
clear   clrf    INDF
        incf    FSR,f
        movlw   0x70
        xorwf   FSR,w
        btfss   STATUS,Z
        goto    next
        movlw   0xA0
        movwf   FSR
next    movlw   0xF0
        xorwf   FSR,w
        btfss   STATUS,Z
        goto    clear
        bcf     STATUS,IRP
        goto    done
        org     0x40
done    goto    done
)");
  auto general_purpose = [](int bank) {
    std::vector<int> addresses;
    for (int r = 0x20; r < 0x70; ++r) addresses.push_back(bank * BANK_BYTES + r);
    return addresses;
  };
  // The fill is nonzero and differs by bank, so a clear that strays into banks 0 or 1 shows.
  for (int bank = 0; bank < 4; ++bank)
    for (int a : general_purpose(bank)) core.write_register(a, uint8_t(0x80 | bank));
  for (int r = 0x70; r < 0x80; ++r) core.write_register(r, 0x77);
  core.set_breakpoint(0x40, true);
  run_to(0x40);
  for (int bank = 0; bank < 4; ++bank)
    for (int a : general_purpose(bank)) ASSERT_EQ(core.read_register(a), bank >= 2 ? 0 : 0x80 | bank) << a;
  for (int r = 0x70; r < 0x80; ++r) EXPECT_EQ(core.read_register(r), 0x77);
  EXPECT_EQ(core.read_register(STATUS) & ST_IRP, 0);
  EXPECT_EQ(core.read_register(OPTION_REG), 0xFF) << "bank 3's special registers left alone";
}

TEST_F(Program, TimerInterruptCountsOverflowsInTheBackground) {
  // The handler saves nothing: it leaves W alone, and its INCF leaves Z clear for counts 1 to 3,
  // so a compare it interrupts merely takes another pass.
  load(R"(
ticks   equ     0x70
        org     0
        goto    main
        org     4
        incf    ticks,f
        bcf     INTCON,T0IF
        retfie
main    clrf    ticks
        banksel OPTION_REG
        movlw   b'00001000'     ; internal clock, no prescaler
        movwf   OPTION_REG
        banksel TMR0
        clrf    TMR0
        movlw   b'10100000'     ; GIE, T0IE
        movwf   INTCON
spin    movlw   3
        xorwf   ticks,w
        btfss   STATUS,Z
        goto    spin
        goto    done
        org     0x40
done    goto    done
)");
  core.set_breakpoint(0x40, true);
  const RunResult r = core.run(ENOUGH);
  ASSERT_EQ(r.reason, StopReason::breakpoint);
  EXPECT_EQ(core.read_register(0x70), 3);
  // Three overflows need at least 768 cycles; the upper bound leaves room for setup and the last
  // polls.
  EXPECT_GT(r.cycles, 3u * 256u);
  EXPECT_LT(r.cycles, 4u * 256u + 64u);
}

}  // namespace
