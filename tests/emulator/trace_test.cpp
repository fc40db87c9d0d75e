// The trace: one JSON object a line for each call received and each report sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>

#include "emulator_fixture.h"

namespace emu_test {
namespace {

// Holds trace lines in memory. The mutex lets the device write from one thread while the test
// reads from another.
class LineSink : public emu::TraceSink {
public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Returns a copy made under the lock, so a caller can walk it while further lines are being
  // added.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Trace, EveryCallAndReportIsOneLineWithTimeOpAndArguments) {
  // Shared with the device, so the lines outlive the block below, which destroys the device and
  // host.
  auto sink = std::make_shared<LineSink>();
  {
    auto device = device_for("", sink);
    ModelCalls host(*device);
    device->on_set_led(1, 0);
    device->on_uart_config(9);
    host.qen_iap(8, 0, 0, 0);
    // Waiting for both reports before the next call fixes the line order; otherwise OTP_SEND could
    // be traced ahead of a REPORT.
    host.reports().take(2);
    const uint8_t piece[3] = {0x01, 0xAB, 0xFF};
    host.otp_send(0x100, piece, 3);
    host.qen_write({0x0C});
    host.reports().take(1);
    device->on_close();
  }
  // Each report's hex spells 64 bytes. In the first, 0{18} counts digits and (00){48} counts
  // bytes: 3 + 9 + 4 + 48 = 64.
  const std::vector<std::string> expected = {
      R"(\{"t":\d+,"op":"OPEN","result":0\})",
      R"(\{"t":\d+,"op":"SET_LED","led":1,"mode":0,"result":0\})",
      R"(\{"t":\d+,"op":"UART_CONFIG","setting":9,"result":0\})",
      R"(\{"t":\d+,"op":"QEN_IAP","code":8,"w1":0,"w2":0,"w3":0,"result":0\})",
      R"(\{"t":\d+,"op":"REPORT","kind":19,"code":27,"bytes":"13001b0{18}c0ad0620(00){48}"\})",
      R"(\{"t":\d+,"op":"REPORT","kind":19,"code":35,"bytes":"130023(00){61}"\})",
      R"(\{"t":\d+,"op":"OTP_SEND","offset":256,"length":3,"bytes":"01abff","result":0\})",
      R"(\{"t":\d+,"op":"QEN_WRITE","bytes":"0c","result":0\})",
      R"(\{"t":\d+,"op":"REPORT","kind":163,"code":4,"bytes":"a30004000000aa(00){57}"\})",  // W 0xAA at power-on
      R"(\{"t":\d+,"op":"CLOSE"\})",
  };
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), expected.size());
  long previous = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    // Skips the five characters {"t": so that stol reads the digits and stops at the comma.
    const long t = std::stol(lines[i].substr(5));
    EXPECT_GE(t, previous);
    previous = t;
  }
}

TEST(Trace, FullSpeedPacingSpacesReportsByAMillisecond) {
  auto sink = std::make_shared<LineSink>();
  auto device = device_for("[device]\nreport_time = full-speed\n", sink);
  ModelCalls host(*device);
  host.qen_write({0x0A});
  host.reports().take(12);
  std::vector<long> times;
  for (const std::string& line : sink->lines())
    if (line.find("\"REPORT\"") != std::string::npos) times.push_back(std::stol(line.substr(5)));
  ASSERT_EQ(times.size(), 12u);
  // Twelve reports have eleven gaps of at least 1 ms. With only a lower bound, a slow machine
  // cannot fail this.
  EXPECT_GE(times.back() - times.front(), 11);
}

TEST(Trace, ARefusedCallIsTracedWithItsResult) {
  auto sink = std::make_shared<LineSink>();
  auto device = device_for("[faults]\nfail_uart = yes\n", sink);
  EXPECT_EQ(device->on_uart_config(9), emu::Device::CALL_FAILED);
  // Compares from "op" onwards because the time before it differs from run to run.
  EXPECT_EQ(sink->lines().back().substr(sink->lines().back().find("\"op\"")),
            R"("op":"UART_CONFIG","setting":9,"result":-1})");
}

// A program that forgets CLRWDT on a chip burned with its watchdog on at 1:1: the target stops
// at the reset, 18 ms of a 20 MHz clock in, as at a breakpoint on 0, and the trace says why.
TEST(Trace, AWatchdogResetStopsTheRunWithALineThatSaysSo) {
  auto sink = std::make_shared<LineSink>();
  auto device = device_for("", sink);
  ModelCalls host(*device);
  Program p = make_program(P8K, 1);
  p.words.fill(0x3FFF);
  // bsf STATUS,RP0 / movlw 0x08 / movwf OPTION_REG (PSA 1, PS 0) / bcf STATUS,RP0 / goto 4
  const uint16_t program[] = {0x1683, 0x3008, 0x0081, 0x1283, 0x2804};
  std::copy(std::begin(program), std::end(program), p.words.begin());
  p.config = {0x3FFF, 0x3FFF, 0x3F1F};  // WDTPS 1:1
  ASSERT_EQ(codes(burn(host, p)).back(), 46);
  ASSERT_EQ(host.qen_write({0x14}), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (std::vector<uint8_t>{9, 11}));
  const emu::TargetState target = device->target();
  EXPECT_EQ(target.pc, 0);
  EXPECT_EQ(target.data[0x003] & 0x18, 0x08) << "TO 0, PD 1";
  EXPECT_EQ(target.cycles, 90'000u);
  const auto lines = sink->lines();
  const auto reset = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"("op":"WATCHDOG_RESET")") != std::string::npos;
  });
  ASSERT_NE(reset, lines.end());
  EXPECT_TRUE(std::regex_match(*reset, std::regex(R"(\{"t":\d+,"op":"WATCHDOG_RESET","cycles":90000\})"))) << *reset;
  // Before the reply that stops the run.
  ASSERT_NE(reset + 1, lines.end());
  EXPECT_NE(reset[1].find(R"("code":11)"), std::string::npos) << reset[1];
}

// Each byte the program sends on its USART is a trace line, in order, at the cycle its stop bit
// ended: "hi" at 8 cycles a bit, the second byte waiting in TXREG for the first.
TEST(Trace, EachByteTheTargetSendsIsALine) {
  auto sink = std::make_shared<LineSink>();
  auto device = device_for("", sink);
  ModelCalls host(*device);
  Program p = make_program(P8K, 1);
  p.words.fill(0x3FFF);
  const uint16_t program[] = {
      0x1683, 0x3001, 0x0099, 0x3024, 0x0098,  // bank 1: SPBRG 1, TXSTA TXEN | BRGH
      0x1283, 0x1798,                          // bank 0: bsf RCSTA,SPEN
      0x3068, 0x0099, 0x3069, 0x0099,          // 'h' to TXREG at cycle 8, then 'i'
      0x1683, 0x1C98, 0x280C,                  // wait for TRMT
      0x4000 | 0x280E,                         // a breakpoint on goto $
  };
  std::copy(std::begin(program), std::end(program), p.words.begin());
  p.config = {0x3FFB, 0x3FFF, 0x3FFF};  // the watchdog off
  ASSERT_EQ(codes(burn(host, p)).back(), 46);
  ASSERT_EQ(host.qen_write({0x14}), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (std::vector<uint8_t>{9, 11}));
  std::vector<std::string> sent;
  for (const std::string& l : sink->lines())
    if (l.find(R"("op":"UART_TX")") != std::string::npos) sent.push_back(l.substr(l.find("\"op\"")));
  EXPECT_EQ(sent, (std::vector<std::string>{R"("op":"UART_TX","byte":104,"cycles":89})",
                                            R"("op":"UART_TX","byte":105,"cycles":169})"}));
}

// Through the same fields as the configuration page: WDTEN, WDTPS and FINTOSC.
TEST(Trace, TheWatchdogPeriodFollowsTheBurnedConfigurationWords) {
  EXPECT_EQ(emu::watchdog_period_cycles({0x3FFF, 0x3FFF, 0x3FFF}), 90'000u << 7);
  EXPECT_EQ(emu::watchdog_period_cycles({0x3FFB, 0x3FFF, 0x3FFF}), 0u) << "WDTEN 0";
  EXPECT_EQ(emu::watchdog_period_cycles({0x3FFF, 0x3FF5, 0x3F3F}), 5'625u << 1) << "FINTOSC 1.25 MHz, WDTPS 1:2";
  EXPECT_EQ(emu::watchdog_period_cycles({0x3FFF, 0x3FF1, 0x3F1F}), 90'000u) << "FINTOSC NULL: 20 MHz";
  // The ADC's RC clock at the same clock: 48 us.
  EXPECT_EQ(emu::adc_rc_cycles({0x3FFF, 0x3FF1, 0x3F1F}), 240u);
  EXPECT_EQ(emu::adc_rc_cycles({0x3FFF, 0x3FF5, 0x3F3F}), 15u) << "FINTOSC 1.25 MHz";
}

}  // namespace
}  // namespace emu_test
