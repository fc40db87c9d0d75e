// The ADC: the conversion's 12 TAD by ADCS, GO/DONE and ADIF at its end, the result justified
// by ADFM, the abort, and the RC clock's conversion that wakes the core from SLEEP.

#include <gtest/gtest.h>

#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"

namespace {

using namespace pic;

constexpr uint16_t NOP = 0x0000;
constexpr uint16_t SLEEP = 0x0063;
constexpr uint16_t MOVWF_ADCON0 = 0x009F;

struct Target : pic_test::LoadedCore {
  explicit Target(std::vector<uint16_t> words, uint8_t adcon1 = 0) : LoadedCore(words) {
    core.write_register(ADCON1, adcon1);
  }
  bool go() const { return core.read_register(ADCON0) & AD_GO; }
  bool adif() const { return core.read_register(PIR1) & PIR1_ADIF; }
};

TEST(Adc, GoClearsAndAdifSetsAfterTwelveTad) {
  const struct {
    uint8_t adcs, adcon1;
    int cycles;  // from the cycle after the write that sets GO
  } cases[] = {
      {0x00, 0, 6},    // Fosc/2
      {0x40, 0, 24},   // Fosc/8
      {0x80, 0, 96},   // Fosc/32
      {0x00, AD_ADCS2, 12},   // Fosc/4
      {0x80, AD_ADCS2, 192},  // Fosc/64
      {0xC0, 0, 240},  // the RC clock, 4 us a TAD at 20 MHz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ADCON0 " << int(c.adcs) << " ADCON1 " << int(c.adcon1));
    Target t({MOVWF_ADCON0}, c.adcon1);
    t.core.set_w(uint8_t(c.adcs | AD_ON | AD_GO));
    t.steps(c.cycles);  // the write at cycle 0, the conversion's cycles 1 to cycles - 1
    EXPECT_TRUE(t.go());
    EXPECT_FALSE(t.adif());
    t.core.step();
    EXPECT_FALSE(t.go());
    EXPECT_TRUE(t.adif());
  }
}

TEST(Adc, TheResultIsJustifiedByAdfmAndZeroWithNothingOnThePin) {
  const struct {
    int channel;
    uint16_t input;
    uint8_t adcon1, adresh, adresl;
  } cases[] = {
      {2, 0x2A5, AD_ADFM, 0x02, 0xA5},
      {2, 0x2A5, 0, 0xA9, 0x40},
      {3, 0, AD_ADFM, 0, 0},  // channel 3 selected: channel 2's input is not it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " ADCON1 " << int(c.adcon1));
    Target t({MOVWF_ADCON0}, c.adcon1);
    t.core.set_analog(2, 0x2A5);
    t.core.write_register(ADRESH, 0xFF);
    t.core.write_register(ADRESL, 0xFF);
    t.core.set_w(uint8_t(c.channel << 3 | AD_ON | AD_GO));  // Fosc/2: 6 cycles
    t.steps(7);
    EXPECT_EQ(t.core.read_register(ADRESH), c.adresh);
    EXPECT_EQ(t.core.read_register(ADRESL), c.adresl);
  }
}

TEST(Adc, ClearingGoOrAdonAbortsAndGoNeedsAdon) {
  for (const uint8_t stop : {uint8_t(AD_ON), uint8_t(0)}) {
    Target t({MOVWF_ADCON0, NOP, MOVWF_ADCON0});
    t.core.set_w(AD_ON | AD_GO);
    t.steps(2);
    t.core.set_w(stop);
    t.steps(20);
    EXPECT_FALSE(t.go());
    EXPECT_FALSE(t.adif()) << int(stop);
  }
  Target off({MOVWF_ADCON0});
  off.core.set_w(AD_GO);
  off.steps(20);
  EXPECT_FALSE(off.go()) << "GO without ADON";
  EXPECT_FALSE(off.adif());
}

TEST(Adc, OnTheRcClockTheConversionWakesTheCoreOnTheOscillatorsSleepAbortsIt) {
  Target rc({MOVWF_ADCON0, SLEEP});
  rc.core.write_register(PIE1, PIR1_ADIF);
  rc.core.write_register(INTCON, IC_PEIE);
  rc.core.set_w(0xC0 | AD_ON | AD_GO);
  rc.steps(3);  // the write, SLEEP, the time to the conversion's end
  EXPECT_TRUE(rc.adif());
  EXPECT_EQ(rc.core.cycles(), 241u);
  rc.core.step();
  EXPECT_FALSE(rc.core.sleeping()) << "ADIF woke it";

  Target osc({MOVWF_ADCON0, SLEEP});
  osc.core.write_register(PIE1, PIR1_ADIF);
  osc.core.write_register(INTCON, IC_PEIE);
  osc.core.set_w(0x40 | AD_ON | AD_GO);
  osc.steps(30);
  EXPECT_TRUE(osc.core.sleeping());
  EXPECT_FALSE(osc.go());
  EXPECT_FALSE(osc.adif());
}

}  // namespace
