// Whole programs assembled by gpasm at test time, downloaded through the window into its
// in-process virtual emulator and debugged over TCP with vuv-dbg's client, as an IDE does:
// program write, breakpoints, run, step, reset, and the target's registers, WREG, program
// counter and stack as the debug replies bring them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "image/image_buffer.h"
#include "pic_test_support.h"
#include "window_fixture.h"

namespace {

using dbgcli::Bytes;
using namespace std::chrono_literals;

constexpr double ANSWER_S = 10;           // a download is answered when it has verified
constexpr int CLIENT_WAIT_MS = 15'000;    // longer than any answer, so the client always ends first
const char* const DOWNLOADED = "下载完毕!";

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class SimWindow : public WindowTest {
protected:
  void SetUp() override {
    if (!pic_test::gpasm_installed()) GTEST_SKIP() << "gpasm is not installed";
  }
  void TearDown() override { session_.close(); }

  // Runs f on a client thread while the window serves its events on this one.
  template <class F>
  auto on_client(F f) {
    std::optional<decltype(f())> result;
    std::atomic<bool> done{false};
    std::thread client([&] {
      result.emplace(f());
      done = true;
    });
    platform::wait_serving_events([&] { return done.load(); }, CLIENT_WAIT_MS);
    client.join();
    return std::move(*result);
  }

  // Assembles the program with configuration words for the whole chip (8K mode) and starts the
  // window with its HEX file as the emulation file.
  void start_with(const std::string& body) {
    const std::string whole_chip = "\torg 0x2000\n\tdw 0x3FFF, 0x3FFF, 0x3FFF\n";
    hex_ = pic_test::assemble_hex(dir_.path().toStdString(), pic_test::source(body + whole_chip)).string();
    ASSERT_FALSE(hex_.empty());
    StartOptions options;
    options.virtual_emulator = true;
    options.file = hex_;
    options.timing.piece_pause = 0ms;
    start(options);
    window_->message_box = [this](const std::string& text) { boxes_.push_back(text); };
    ASSERT_TRUE(window_->virtual_emulator_plugged());
  }

  void connect() {
    std::string error;
    ASSERT_TRUE(on_client([&] { return session_.open("127.0.0.1", window_->listen_port(), ANSWER_S, error); })) << error;
  }

  // The IDE's start: its program write is the emulation file's, which the window burns and
  // answers when the chip has verified.
  void load(const std::string& body) {
    start_with(body);
    connect();
    ask("write prog " + hex_);
    EXPECT_TRUE(downloaded()) << log();
    EXPECT_TRUE(boxes_.empty());
  }
  // The sender's last line may come just after the answer, which the verification gave.
  bool downloaded() {
    return platform::wait_serving_events([&] { return log().find(DOWNLOADED) != std::string::npos; }, 5000);
  }

  // One vuv-dbg command; returns the answer's block after its acknowledgements.
  Bytes ask(const std::string& line, size_t acks = 1) {
    const dbgcli::ParseResult parsed = dbgcli::parse_args(words_of(line));
    EXPECT_TRUE(parsed.ok && parsed.options.requests.size() == 1) << line << ": " << parsed.error;
    if (!parsed.ok || parsed.options.requests.size() != 1) return {};
    dbgcli::Request request = parsed.options.requests[0];
    request.acks = acks;
    Bytes answer;
    std::string error;
    EXPECT_TRUE(on_client([&] { return session_.ask(request, ANSWER_S, answer, error); })) << error;
    if (answer.size() < acks * 4) return {};
    return Bytes(answer.begin() + long(acks * 4), answer.end());
  }

  uint16_t pc() {
    const Bytes b = ask("read pc");
    return b.size() == 4 ? uint16_t(b[0] | b[1] << 8) : 0xFFFF;
  }
  int wreg() {
    const Bytes b = ask("read wreg");
    return b.size() == 12 ? b[0] : -1;
  }
  Bytes sfr(int address, int length) { return ask("read sfr " + std::to_string(address) + " " + std::to_string(length)); }
  int sfr(int address) {
    const Bytes b = sfr(address, 1);
    return b.size() == 1 ? b[0] : -1;
  }
  // The first `depth` return addresses, the next return first.
  std::vector<uint16_t> stack(int depth) {
    const Bytes b = ask("read stack");
    std::vector<uint16_t> out;
    for (int d = 0; d < depth && size_t(2 * d + 1) < b.size(); ++d) out.push_back(uint16_t(b[size_t(2 * d)] | b[size_t(2 * d + 1)] << 8));
    return out;
  }
  void run_to(uint16_t address) {
    ask("run");
    ASSERT_EQ(pc(), address);
  }

  dbgcli::Session session_;
  std::string hex_;
  std::vector<std::string> boxes_;
};

constexpr uint8_t STATUS_Z = 0x04;
constexpr uint8_t STATUS_IRP = 0x80;

TEST_F(SimWindow, CountingLoopAtEachPassWithAStepAndARegisterWrite) {
  load(pic_test::COUNTING_LOOP);
  // Breakpoints reach the emulator while no run has been answered (afterwards they are only
  // recorded for the next download).
  ask("break 0x10");
  ask("break 0x40");
  EXPECT_EQ(pc(), 0) << "halted at the top after the download";
  EXPECT_EQ(wreg(), 0xAA) << "power-on W";
  for (int pass = 0; pass < 3; ++pass) {
    run_to(0x10);
    EXPECT_EQ(sfr(0x20), pass);
  }
  ask("step");
  EXPECT_EQ(pc(), 0x11);
  EXPECT_EQ(sfr(0x20), 3);
  ask("step");
  EXPECT_EQ(pc(), 0x12);
  EXPECT_EQ(wreg(), 3);

  // A register write changes the target: the loop goes on from the written count.
  ask("write sfr 0x20 07");
  run_to(0x10);
  EXPECT_EQ(sfr(0x20), 7);
  ask("clear 0x10");
  run_to(0x40);
  EXPECT_EQ(sfr(0x20), 10);
  EXPECT_EQ(wreg(), 0);
  EXPECT_EQ(sfr(0x03) & STATUS_Z, STATUS_Z);
  EXPECT_EQ(sfr(0x83) & STATUS_Z, STATUS_Z) << "STATUS in every bank";
}

TEST_F(SimWindow, NestedCallsAcrossPagesShowOnTheStackAndAResetStartsAgain) {
  load(pic_test::NESTED_CALLS);
  ask("break 1");
  ask("break 0x801");
  ask("break 0x40");
  run_to(1);
  EXPECT_EQ(wreg(), 1);
  ask("step");
  EXPECT_EQ(pc(), 0x100);
  EXPECT_EQ(stack(1), std::vector<uint16_t>{0x002});
  run_to(0x801);
  EXPECT_EQ(wreg(), 5);
  EXPECT_EQ(stack(3), (std::vector<uint16_t>{0x106, 0x101, 0x002})) << "third -> second -> first -> main";
  EXPECT_EQ(sfr(0x0A) & 0x18, 0x08) << "PCLATH on page 1";
  run_to(0x40);
  EXPECT_EQ(wreg(), 8);

  // Reset answers at once and runs from 0; the breakpoint it stops at answers the run again.
  ask("reset", 2);
  EXPECT_EQ(pc(), 1);
  EXPECT_EQ(stack(8), std::vector<uint16_t>(8, 0)) << "a power-on stack";
  ask("clear 1");
  run_to(0x801);
  // A stack write changes where the return goes: straight back to 0x40, W as third left it.
  ask("write stack 0 4000");
  EXPECT_EQ(stack(1), std::vector<uint16_t>{0x040});
  run_to(0x40);
  EXPECT_EQ(wreg(), 5);
}

TEST_F(SimWindow, RetlwTableThroughAComputedJump) {
  load(pic_test::RETLW_TABLE);
  ask("break 0x3FA");
  ask("break 0x40");
  run_to(0x3FA);
  EXPECT_EQ(wreg(), 0);
  EXPECT_EQ(stack(1), std::vector<uint16_t>{0x007});
  ask("step");
  EXPECT_EQ(pc(), 0x3FB) << "PCL + W: the first RETLW";
  ask("step");
  EXPECT_EQ(pc(), 0x007);
  EXPECT_EQ(wreg(), 0x11);
  ask("clear 0x3FA");
  run_to(0x40);
  EXPECT_EQ(sfr(0x30, 5), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(sfr(0x0A), 0x03);
}

// General-purpose RAM 0x20-0x6F and 0xA0-0xEF of a bank pair (the ranges FSR reaches).
std::vector<int> ram_of_banks(int first_bank) {
  std::vector<int> addresses;
  for (int bank = first_bank; bank < first_bank + 2; ++bank)
    for (int r = 0x20; r < 0x70; ++r) addresses.push_back(bank * 0x80 + r);
  return addresses;
}

TEST_F(SimWindow, IndirectFillAndClearOfRamAcrossBanks) {
  load(R"(
        org     0
        bcf     STATUS,IRP
        call    setall
        bsf     STATUS,IRP
        call    setall
        goto    filled

; Every byte of 0x20-0x6F and 0xA0-0xEF of the banks IRP selects gets its FSR value.
setall  movlw   0x20
        movwf   FSR
fnext   movf    FSR,w
        movwf   INDF
        call    advance
        btfss   STATUS,Z
        goto    fnext
        return

; FSR to the next byte of the two ranges; Z when past the last.
advance incf    FSR,f
        movlw   0x70
        xorwf   FSR,w
        btfss   STATUS,Z
        goto    past
        movlw   0xA0
        movwf   FSR
past    movlw   0xF0
        xorwf   FSR,w
        return

        org     0x30
filled  bsf     STATUS,IRP
        movlw   0x20
        movwf   FSR
clear   clrf    INDF
        call    advance
        btfss   STATUS,Z
        goto    clear
        bcf     STATUS,IRP
        goto    done
        org     0x40
done    goto    done
)");
  ask("write sfr 0x1F5 77");  // the common area, which the program leaves alone
  ask("break 0x30");
  ask("break 0x40");
  run_to(0x30);
  Bytes ram = sfr(0, 512);
  ASSERT_EQ(ram.size(), 512u);
  for (int bank_pair : {0, 2})
    for (int a : ram_of_banks(bank_pair)) ASSERT_EQ(ram[size_t(a)], uint8_t(a)) << std::hex << a;

  run_to(0x40);
  ram = sfr(0, 512);
  ASSERT_EQ(ram.size(), 512u);
  for (int a : ram_of_banks(0)) ASSERT_EQ(ram[size_t(a)], uint8_t(a)) << std::hex << a;
  for (int a : ram_of_banks(2)) ASSERT_EQ(ram[size_t(a)], 0) << std::hex << a;
  for (int bank = 0; bank < 4; ++bank) EXPECT_EQ(ram[size_t(bank * 0x80 + 0x75)], 0x77) << bank;
  EXPECT_EQ(ram[0x03] & STATUS_IRP, 0);
  EXPECT_EQ(wreg(), 0) << "the last comparison: FSR at its end";
}

// vuv-dbg's one-call session, as a script runs it, printing each answer decoded.
TEST_F(SimWindow, VuvDbgDrivesAWholeSessionInOneCall) {
  start_with(R"(
count   equ     0x20
        org     0
        clrf    count
loop    incf    count,f
        movf    count,w
        call    sub
        goto    loop
sub     nop
        return
)");
  const std::string line = "--port " + std::to_string(window_->listen_port()) + " --timeout 10 write prog " + hex_ +
                           " break 5 run read wreg read pc step read pc read sfr 0x20 4 read stack";
  const dbgcli::ParseResult parsed = dbgcli::parse_args(words_of(line));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  std::ostringstream out, err;
  EXPECT_EQ(on_client([&] { return dbgcli::run_requests(parsed.options, out, err); }), dbgcli::EXIT_OK) << err.str();
  EXPECT_EQ(out.str(), "write prog " + hex_ +
                           ": ok (burned and verified)\n"
                           "break 5: ok\n"
                           "run: ok\n"
                           "read wreg: 0x01  (01 00 00 00 00 00 00 00 00 00 00 00)\n"
                           "read pc: 0x0005  (05 00 00 00)\n"
                           "step: ok\n"
                           "read pc: 0x0006  (06 00 00 00)\n"
                           "read sfr 0x20 4:\n"
                           "  0020: 01 00 00 00\n"
                           "read stack:\n"
                           "  0000: 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                           "  return addresses, next first: 0004 0000 0000 0000 0000 0000 0000 0000\n");
  EXPECT_TRUE(downloaded()) << log();
}

}  // namespace
