// The USART's transmitter: TXIF and TRMT as TXREG and the shift register fill and empty, the
// frame's time at the baud rate, the bytes handed on in order, and a "hello" program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pic_core.h"
#include "loaded_core.h"
#include "pic_test_support.h"

namespace {

using namespace pic;

// Checks the transmitter by counting instruction cycles against the frame length that SPBRG and
// TXSTA set. A byte that an instruction writes to TXREG while the shift register is empty starts
// one cycle after that instruction began, and take_sent reports it with the cycle in which its
// stop bit ended. Target sets the baud rate but leaves the port off, so a test must call enable
// before anything is sent. The last test runs an assembled program between breakpoints instead of
// single steps.
constexpr uint16_t NOP = 0x0000;
constexpr uint16_t MOVWF_TXREG = 0x0099;

struct Target : pic_test::LoadedCore {
  // The defaults give 4 × (1 + 1) = 8 cycles a bit, so ten bits with start and stop take 80
  // cycles.
  explicit Target(std::vector<uint16_t> words, uint8_t txsta = TX_TXEN | TX_BRGH, uint8_t spbrg = 1) : LoadedCore(words) {
    core.write_register(SPBRG, spbrg);
    core.write_register(TXSTA, txsta);
  }
  bool txif() const { return core.read_register(PIR1) & PIR1_TXIF; }
  bool trmt() const { return core.read_register(TXSTA) & TX_TRMT; }
  // Kept out of the constructor so that a test can look at the flags before SPEN is set.
  void enable() { core.write_register(RCSTA, RC_SPEN); }
};

TEST(Usart, TxifAndTrmtFollowTxregAndTheShiftRegister) {
  Target t({MOVWF_TXREG, MOVWF_TXREG});  // SPBRG 1, BRGH 1: 8 cycles a bit, 80 a frame
  EXPECT_FALSE(t.txif()) << "off until SPEN";
  EXPECT_TRUE(t.trmt());
  t.enable();
  EXPECT_TRUE(t.txif()) << "TXREG empty at once";
  t.core.set_w('a');
  t.core.step();  // cycle 0: into the empty shift register from cycle 1
  EXPECT_TRUE(t.txif());
  EXPECT_FALSE(t.trmt());
  // The first step has moved 'a' on into the shift register, so TXREG is free and 'b' can be
  // written without losing 'a'.
  t.core.set_w('b');
  t.core.step();  // waits in TXREG
  EXPECT_FALSE(t.txif());
  t.steps(78);  // cycle 80
  EXPECT_FALSE(t.txif());
  // A byte is reported when its frame is complete, so at cycle 80, one short of the end, the list
  // is still empty.
  EXPECT_TRUE(t.core.take_sent().empty());
  t.core.step();  // 'a' ends at cycle 81, 'b' moves into the shift register
  EXPECT_TRUE(t.txif());
  EXPECT_FALSE(t.trmt());
  // 'b' started at 81 and needs 80 cycles. This stops at 160, the last cycle at which TRMT must
  // still be clear.
  t.steps(79);
  EXPECT_FALSE(t.trmt());
  t.core.step();
  EXPECT_TRUE(t.trmt());
  const std::vector<SentByte> sent = t.core.take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].byte, 'a');
  EXPECT_EQ(sent[0].cycle, 81u);
  EXPECT_EQ(sent[1].byte, 'b');
  EXPECT_EQ(sent[1].cycle, 161u);
  EXPECT_TRUE(t.core.take_sent().empty()) << "taken once";
}

TEST(Usart, AFrameTakesTenOrElevenBitsAtTheBaudRate) {
  const struct {
    uint8_t txsta, spbrg;
    uint64_t end;
  } cases[] = {
      {TX_TXEN | TX_BRGH, 1, 81},            // 4 cycles × 2 a bit
      {TX_TXEN, 0, 161},                     // BRGH 0: 16 cycles × 1
      {TX_TXEN, 31, 1 + 10 * 16 * 32},       // 9,600 baud at 20 MHz: 5,120 cycles a byte
      {TX_TXEN | TX_BRGH | TX_TX9, 1, 89},   // nine data bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "TXSTA " << int(c.txsta) << " SPBRG " << int(c.spbrg));
    Target t({MOVWF_TXREG}, c.txsta, c.spbrg);
    t.enable();
    // After the MOVWF the core runs one-cycle NOPs, so the loop below stops exactly one cycle
    // before the expected end, and one more step must complete the frame.
    t.core.set_w(0x55);
    while (t.core.cycles() < c.end - 1) t.core.step();
    EXPECT_TRUE(t.core.take_sent().empty());
    t.core.step();
    const std::vector<SentByte> sent = t.core.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cycle, c.end);
  }
}

TEST(Usart, AByteWrittenBeforeTheTransmitterIsOnWaitsForIt) {
  Target t({MOVWF_TXREG}, 0);
  t.enable();
  EXPECT_FALSE(t.txif()) << "TXEN clear";
  t.core.set_w('x');
  t.core.step();
  t.steps(100);
  EXPECT_TRUE(t.core.take_sent().empty());
  t.core.write_register(TXSTA, TX_TXEN | TX_BRGH);  // at cycle 101: sends from 102
  // Cycle 101 plus 81 is 182: one cycle until the waiting byte starts, then 80 for its frame.
  t.steps(81);
  const std::vector<SentByte> sent = t.core.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].cycle, 182u);
}

TEST(Usart, TxifInterruptsUnderTxieAndPeie) {
  Target t({NOP});
  // The enable bit in PIE1 has the same position as its flag in PIR1, so the flag's mask serves
  // for both.
  t.core.write_register(PIE1, PIR1_TXIF);
  t.core.write_register(INTCON, IC_GIE | IC_PEIE);
  // TXREG is empty, so setting SPEN raises TXIF at once and the interrupt follows the first NOP.
  t.enable();
  t.core.step();
  EXPECT_EQ(t.core.pc(), INTERRUPT_VECTOR);
}

TEST(Usart, AHelloProgramSendsItsBytesInOrderAtTheBaudRate) {
  if (!pic_test::gpasm_installed()) GTEST_SKIP() << "gpasm is not installed (scripts/setup.sh installs it)";
  const std::vector<uint16_t> words = pic_test::assemble(pic_test::source(R"(
        org     0
        bsf     STATUS,RP0
        movlw   0x01            ; 8 cycles a bit with BRGH
        movwf   SPBRG
        movlw   0x24            ; TXEN, BRGH
        movwf   TXSTA
        bcf     STATUS,RP0
        bsf     RCSTA,SPEN
        clrf    0x20
next    movf    0x20,W
        call    text
        iorlw   0
        btfsc   STATUS,Z
        goto    done
wait    btfss   PIR1,TXIF
        goto    wait
send    movwf   TXREG
        incf    0x20,F
        goto    next
done    bsf     STATUS,RP0
idle    btfss   TXSTA,TRMT
        goto    idle
finish  goto    $
text    addwf   PCL,F
        dt      "hello",0
)"));
  ASSERT_FALSE(words.empty());
  PicCore core;
  core.load(0, words);
  // Word addresses of the labels send and finish in the listing above. The two asserts after them
  // catch an edit that shifts the program, which would otherwise leave the breakpoints on the
  // wrong instructions.
  const int send = 0x0F, end = 0x15;
  ASSERT_EQ(core.program_word(send), MOVWF_TXREG);
  ASSERT_EQ(core.program_word(end), 0x2800 | end);
  core.set_breakpoint(send, true);
  ASSERT_EQ(core.run(1000).reason, StopReason::breakpoint);
  // The core has stopped before the MOVWF runs, so this is the cycle in which the first byte is
  // written.
  const uint64_t first_write = core.cycles();
  // Left set, this breakpoint would stop the second run at the next byte, before the program
  // reaches its end.
  core.set_breakpoint(send, false);
  core.set_breakpoint(end, true);
  ASSERT_EQ(core.run(100'000).reason, StopReason::breakpoint);
  const std::vector<SentByte> sent = core.take_sent();
  std::string text;
  for (const SentByte& b : sent) text += char(b.byte);
  EXPECT_EQ(text, "hello");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].cycle, first_write + 1 + 80);
  // One pass of the send loop takes about 16 cycles when TXIF is already set, far below the 80 of
  // a frame. TXREG is thus refilled before the shift register empties, and no gap opens between
  // bytes.
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].cycle - sent[i - 1].cycle, 80u) << "back to back";
  EXPECT_GE(core.cycles(), sent.back().cycle) << "TRMT after the last stop bit";
}

}  // namespace
