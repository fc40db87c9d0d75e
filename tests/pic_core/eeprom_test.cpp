// The data EEPROM: the EECON2 sequence that unlocks a write, the write's time, WR and EEIF,
// the read, a write cut short by a reset, and EEIF waking the core from SLEEP.

#include <gtest/gtest.h>

#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"

namespace {

using namespace pic;

// Bank 3 selected: EECON1 is file 0x0C, EECON2 0x0D.
constexpr uint16_t NOP = 0x0000;
constexpr uint16_t MOVLW_55 = 0x3055, MOVLW_AA = 0x30AA;
constexpr uint16_t MOVWF_EECON2 = 0x008D;
constexpr uint16_t BSF_EECON1_WR = 0x148C, BSF_EECON1_RD = 0x140C;
constexpr uint16_t MOVF_EECON2_W = 0x080D;
constexpr uint16_t SLEEP = 0x0063;
constexpr uint64_t WRITE_CYCLES = 100;
constexpr uint8_t ADDRESS = 5, DATA = 0x5A;

const std::vector<uint16_t> UNLOCK_AND_WRITE = {MOVLW_55, MOVWF_EECON2, MOVLW_AA, MOVWF_EECON2, BSF_EECON1_WR};

struct Target : pic_test::LoadedCore {
  explicit Target(std::vector<uint16_t> words, uint8_t eecon1 = EE_WREN) : LoadedCore(words) {
    core.write_register(STATUS, ST_RP1 | ST_RP0 | ST_TO | ST_PD);
    core.write_register(EECON1, eecon1);
    core.write_register(EEADR, ADDRESS);
    core.write_register(EEDATA, DATA);
    core.set_eeprom_write_cycles(WRITE_CYCLES);
  }
  uint8_t eecon1() const { return core.read_register(EECON1); }
};

TEST(Eeprom, WriteTakesItsTimeThenClearsWrAndSetsEeif) {
  Target t(UNLOCK_AND_WRITE);
  t.steps(5);  // WR set at cycle 4
  EXPECT_EQ(t.eecon1(), EE_WREN | EE_WR);
  EXPECT_EQ(t.core.eeprom()[ADDRESS], 0xFF) << "not yet written";
  // The data is the byte at WR: a later EEDATA is not written.
  t.core.write_register(EEDATA, 0x00);
  while (t.core.cycles() < 5 + WRITE_CYCLES - 1) t.core.step();
  EXPECT_EQ(t.eecon1() & EE_WR, EE_WR);
  t.core.step();
  EXPECT_EQ(t.core.cycles(), 5 + WRITE_CYCLES);
  EXPECT_EQ(t.eecon1(), EE_WREN);
  EXPECT_EQ(t.core.read_register(PIR2), PIR2_EEIF);
  EXPECT_EQ(t.core.eeprom()[ADDRESS], DATA);
  EXPECT_EQ(t.core.take_events() & EVENT_EEPROM_WRITTEN, EVENT_EEPROM_WRITTEN);

  // RD reads the byte into EEDATA at once and clears itself.
  t.core.load(t.core.pc(), std::vector<uint16_t>{BSF_EECON1_RD, MOVF_EECON2_W});
  t.core.step();
  EXPECT_EQ(t.core.read_register(EEDATA), DATA);
  EXPECT_EQ(t.eecon1(), EE_WREN);
  t.core.set_w(0x99);
  t.core.step();
  EXPECT_EQ(t.core.w(), 0) << "EECON2 reads 0";
}

TEST(Eeprom, WrStaysClearWithoutTheWholeSequenceOrWren) {
  const struct {
    const char* name;
    std::vector<uint16_t> program;
    uint8_t eecon1;
  } cases[] = {
      {"WREN clear", UNLOCK_AND_WRITE, 0},
      {"another byte between 0x55 and 0xAA",
       {MOVLW_55, MOVWF_EECON2, MOVWF_EECON2 | 0x0100 /* CLRF */, MOVLW_AA, MOVWF_EECON2, BSF_EECON1_WR}, EE_WREN},
      {"a write of EECON1 before WR",
       {MOVLW_55, MOVWF_EECON2, MOVLW_AA, MOVWF_EECON2, BSF_EECON1_RD, BSF_EECON1_WR}, EE_WREN},
      {"0xAA first", {MOVLW_AA, MOVWF_EECON2, MOVLW_55, MOVWF_EECON2, BSF_EECON1_WR}, EE_WREN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t(c.program, c.eecon1);
    t.steps(int(c.program.size()));
    EXPECT_EQ(t.eecon1() & EE_WR, 0);
    t.steps(int(2 * WRITE_CYCLES));
    EXPECT_EQ(t.core.eeprom()[ADDRESS], 0xFF);
    EXPECT_EQ(t.core.read_register(PIR2), 0);
  }
}

TEST(Eeprom, AResetDuringAWriteLosesItAndSetsWrerr) {
  Target t(UNLOCK_AND_WRITE);
  t.core.write_register(OPTION_REG, OPT_PSA);  // the watchdog at 1:1
  t.core.set_watchdog(WRITE_CYCLES / 2);
  t.core.set_eeprom({});
  EXPECT_EQ(t.core.run(WRITE_CYCLES).reason, StopReason::watchdog);
  EXPECT_EQ(t.eecon1(), EE_WRERR);
  t.core.set_watchdog(0);
  t.steps(int(2 * WRITE_CYCLES));
  EXPECT_EQ(t.core.eeprom()[ADDRESS], 0);
  EXPECT_EQ(t.core.read_register(PIR2) & PIR2_EEIF, 0);  // (the program, run again from 0 in bank 0, writes PIR2)
}

TEST(Eeprom, EeifWithPeieAndEeieWakesFromSleepOrInterrupts) {
  for (const bool gie : {false, true}) {
    SCOPED_TRACE(gie ? "GIE" : "no GIE");
    std::vector<uint16_t> program = UNLOCK_AND_WRITE;
    program.push_back(SLEEP);
    Target t(program);
    t.core.write_register(PIE2, PIR2_EEIF);
    t.core.write_register(INTCON, uint8_t(IC_PEIE | (gie ? IC_GIE : 0)));
    t.steps(6);
    EXPECT_TRUE(t.core.sleeping());
    t.core.step();  // the time to the write's end passes
    EXPECT_EQ(t.core.cycles(), 5 + WRITE_CYCLES);
    t.core.step();
    EXPECT_FALSE(t.core.sleeping());
    EXPECT_EQ(t.core.pc(), gie ? INTERRUPT_VECTOR : 7);
  }
  // Without PEIE the flag neither wakes nor interrupts.
  std::vector<uint16_t> program = UNLOCK_AND_WRITE;
  program.push_back(SLEEP);
  Target t(program);
  t.core.write_register(PIE2, PIR2_EEIF);
  t.core.write_register(INTCON, IC_GIE);
  t.steps(8);
  EXPECT_TRUE(t.core.sleeping());
  EXPECT_EQ(t.core.read_register(PIR2), PIR2_EEIF);
}

}  // namespace
