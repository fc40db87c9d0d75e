// The window's debugger port with the in-process virtual emulator, on the test event loop: what
// each command answers, what reaches the emulator (its trace), program writes during and
// before burns, breakpoints kept without a burn, several debuggers at once and one that never
// reads. The relay's own rules (caches, time-outs, gathering, refused requests) are tested at
// their layer, in tests/debug.

#include <algorithm>
#include <memory>

#include "app/window_messages.h"
#include "debug/debug_server.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

const Bytes ack(4, '\0');

Bytes header(uint8_t code, uint8_t space = 0, uint32_t address = 0, uint32_t length = 0) {
  return DebuggerClient::header(code, space, address, length);
}

// The identify block as the debugger expects it: the name, then 3, 12 and 200 as 32-bit
// values and 2 and 0x02C3 as 16-bit values, little-endian.
Bytes target_info() {
  return "PIC16" + Bytes(27, '\0') + from_hex("030000000c000000c80000000200c302") + Bytes(80, '\0');
}

Bytes program_write(const Bytes& image) { return header(6, 0, 0, uint32_t(image.size())) + image; }

// A short loop: movlw 0x12, movwf 0x20, incf 0x20, goto 2.
const std::vector<uint16_t> LOOP_PROGRAM = {0x3012, 0x00A0, 0x0AA0, 0x2802};

class DebugPortTest : public TransferTest {
protected:
  // Writes the program as the emulation file and loads it as the configuration tab does.
  void load_emulation_file(const std::vector<uint16_t>& words, const Place& place = P8K) {
    write_file(path("prog.hex"), hex_text(words, place.config));
    window_->choose_file(path("prog.hex"));
    ASSERT_EQ(window_->send_load(), 0) << log();
  }
  // The program memory as the debugger sends it.
  Bytes loaded_program() {
    const auto& bytes = window_->file_buffer().bytes;
    return Bytes(bytes.begin(), bytes.begin() + debug::PROGRAM_COMPARE_SIZE);
  }

  // The USB debug command codes the emulator received, in order.
  std::vector<std::string> usb_codes() const {
    std::vector<std::string> codes;
    for (const std::string& w : trace().writes()) codes.push_back(w.substr(0, 2));
    return codes;
  }
  long usb_count(const std::string& code) const {
    const auto codes = usb_codes();
    return std::count(codes.begin(), codes.end(), code);
  }

  DebuggerClient& connect_debugger() {
    debuggers_.push_back(std::make_unique<DebuggerClient>(loop()));
    EXPECT_TRUE(debuggers_.back()->connect(window_->listen_port()));
    return *debuggers_.back();
  }

  // Nothing more comes to the debugger: neither once the relay's answer time-out has passed,
  // nor before the answer to a step, which the emulator answers after everything sent before.
  void expect_no_more_answers(DebuggerClient& debugger) {
    loop().advance(RELAY_TIME_OUT);
    EXPECT_EQ(debugger.rest(), "");
    debugger.send(header(4));
    EXPECT_EQ(debugger.receive(4), ack) << "an answer came before the step's";
  }

  // Past the relay's answer time-out (ten 100 ms ticks of the window's timer).
  static constexpr std::chrono::milliseconds RELAY_TIME_OUT{(debug::REPLY_TIMEOUT_TICKS + 1) * 100};

  std::vector<std::unique_ptr<DebuggerClient>> debuggers_;
};

TEST_F(DebugPortTest, AnswersHaveTheirDocumentedSizesAndContents) {
  start_with_emulator("");
  DebuggerClient& ide = connect_debugger();
  const auto ask = [&](const Bytes& request, size_t count) {
    ide.send(request);
    return ide.receive(count);
  };
  EXPECT_EQ(ask(header(1), 132), ack + target_info());
  EXPECT_EQ(ask(header(7, 2), 68), ack + Bytes(63, '\xFF') + Bytes(1, '\0'));
  // WREG and the program counter come from the target (the clock stands still: no time-out
  // answers them): the counter after two steps over erased words.
  const Bytes wreg = ask(header(8), 16);
  ASSERT_EQ(wreg.size(), 16u);
  EXPECT_EQ(wreg.substr(0, 4), ack);
  EXPECT_EQ(wreg.substr(5), Bytes(11, '\0'));
  EXPECT_EQ(ask(header(4), 4), ack);
  EXPECT_EQ(ask(header(4), 4), ack);
  EXPECT_EQ(ask(header(13), 8), ack + from_hex("02000000"));
  expect_no_more_answers(ide);
  EXPECT_EQ(usb_codes(), (std::vector<std::string>{"0c", "13", "13", "0d", "13"}));
  EXPECT_FALSE(contains(log(), "timerout")) << log();
}

// ---- Program writes and burns ----

// A program write's outcome reaches its writer, whatever another debugger sends during the burn.
TEST_F(DebugPortTest, ProgramWriteOutcomeReachesItsWriter) {
  start_with_emulator("");
  load_emulation_file(program_words(40));
  DebuggerClient& writer = connect_debugger();
  DebuggerClient& other = connect_debugger();
  writer.send(program_write(loaded_program()));
  for (int i = 0; i < 5; ++i) {
    other.send(header(8));
    EXPECT_EQ(other.receive(16).size(), 16u) << i;
  }
  EXPECT_EQ(writer.receive(4), ack) << log();
  wait_idle();
  EXPECT_EQ(other.rest(), "");
  expect_no_more_answers(writer);
  EXPECT_EQ(usb_count("18"), 1);
}

// An 8K file whose code is all above word 0x0FFF: the debugger's write carries words 0-4,095,
// all erased. It was answered at once with the four zero bytes of a verified burn (vuv-dap said
// "burned and verified") and nothing was burned; now it is refused as naming no program.
TEST_F(DebugPortTest, WriteOfAnErasedLowerHalfIsRefusedNotReportedBurned) {
  start_with_emulator("");
  std::vector<uint16_t> words(4096, 0x3FFF);
  const std::vector<uint16_t> upper = program_words(42, 4096);
  words.insert(words.end(), upper.begin(), upper.end());
  load_emulation_file(words);
  DebuggerClient& ide = connect_debugger();
  ide.send(program_write(loaded_program()));
  EXPECT_EQ(ide.receive(4), from_hex("01000000")) << log();
  wait_idle();
  EXPECT_TRUE(contains(log(), "不烧录: 调试器写入的程序字(0x0000-0x0FFF)全为擦除状态(0x3FFF)，没有要烧录的字!")) << log();
  EXPECT_TRUE(usb_codes().empty()) << "nothing relayed, not even 0x16";
  expect_no_more_answers(ide);
}

// A burn started at the window after a debugger's program write reports its verification
// status too: the debugger, whose write was answered, gets nothing more, whether its last
// command was that write or a read after it.
class BurnAtTheWindow : public DebugPortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BurnAtTheWindow, AnswersNoDebugger) {
  const bool read_after_write = GetParam();
  start_with_emulator("");
  // The debugger's program goes into 4K position 0, the window's next file into position 1.
  write_file(path("other.hex"), hex_text(program_words(41, 4096), P4K_1.config));
  load_emulation_file(program_words(41, 4096), P4K_0);
  DebuggerClient& ide = connect_debugger();
  ide.send(program_write(loaded_program()));
  // The acknowledgement comes with the verification, before the transfer has ended.
  ASSERT_EQ(ide.receive(4), ack) << log();
  wait_idle();
  if (read_after_write) {
    ide.send(header(8));
    ASSERT_EQ(ide.receive(16).size(), 16u) << log();
  }
  window_->choose_file(path("other.hex"));
  run(app::MSG_START_DOWNLOAD);
  EXPECT_EQ(usb_count("18"), 2) << log();
  expect_no_more_answers(ide);
  EXPECT_EQ(count(log(), "烧录完成"), 2) << "the window's burn verified too\n" << log();
}

INSTANTIATE_TEST_SUITE_P(LastCommands, BurnAtTheWindow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AReadAfterTheWrite" : "TheProgramWrite"; });

// Setting a breakpoint and writing the same program again relays the breakpoint and burns
// nothing; another debugger coming and going leaves it in place, and the run stops there.
TEST_F(DebugPortTest, BreakpointChangeIsRelayedNotBurned) {
  start_with_emulator("");
  load_emulation_file(LOOP_PROGRAM);
  DebuggerClient& ide = connect_debugger();
  const auto ask = [&](const Bytes& request, size_t count) {
    ide.send(request);
    return ide.receive(count);
  };
  const Bytes image = loaded_program();
  ASSERT_EQ(ask(program_write(image), 4), ack) << log();
  wait_idle();
  ASSERT_EQ(usb_count("18"), 1);
  EXPECT_EQ(ask(header(10, 0, 3), 4), ack);
  connect_debugger().close();
  EXPECT_EQ(window_->debug_server()->break_table()[3], 1);
  EXPECT_EQ(ask(program_write(image), 4), ack) << log();
  EXPECT_TRUE(contains(log(), "调试器只改了断点，仿真器保留程序，不再烧录: 设置1个，清除0个断点")) << log();
  // The relayed breakpoint is answered to nobody: the reset's answer is the next to come.
  EXPECT_EQ(ask(header(14), 4), ack);  // reset: the target runs from 0
  EXPECT_EQ(usb_count("18"), 1) << "burned again";
  EXPECT_EQ(usb_count("11"), 2);
  EXPECT_EQ(ask(header(5), 4), ack);
  EXPECT_EQ(ask(header(3), 4), ack) << "the run stops at the breakpoint";
  EXPECT_EQ(ask(header(13), 8), ack + from_hex("03000000"));
}

// ---- Several debuggers at once ----

struct Exchange {
  Bytes request;
  Bytes answer;  // exact; empty: only its size and acknowledgement are known
  size_t size;
};

// One round of every command kind for debugger i, whose register 0x20+i and breakpoint 0x1000+i
// are its own: the register read after its step reads back the value it wrote.
std::vector<Exchange> round_of(int i, int round) {
  const char value = char(round * 16 + i + 1);
  const uint16_t reg = uint16_t(0x20 + i), brk = uint16_t(0x1000 + i);
  return {
      {header(1), ack + target_info(), 132},
      {header(6, 1, reg, 1) + Bytes(1, value), ack, 4},
      {header(4), ack, 4},
      {header(7, 1, reg, 1), ack + Bytes(1, value), 5},
      {header(8), {}, 16},
      {header(13), {}, 8},
      {header(7, 3), {}, 20},
      {header(7, 2), ack + Bytes(63, '\xFF') + Bytes(1, '\0'), 68},
      {header(10, 0, brk), ack, 4},
      {header(11, 0, brk), ack, 4},
      {header(6, 3, 0, 2) + from_hex("1234"), ack, 4},
      {header(5), ack, 4},  // never ran: the halt's own acknowledgement alone
      {header(6, 2, 0, 2) + from_hex("0102"), ack, 4},
  };
}

class SeveralDebuggersTest : public DebugPortTest, public ::testing::WithParamInterface<int> {};

// Each sends its next command without waiting for the others' answers: every answer is its own
// command's (size and content), none is lost and none comes twice.
TEST_P(SeveralDebuggersTest, EachGetsItsOwnAnswersOnce) {
  start_with_emulator("");
  const int n = GetParam();
  std::vector<DebuggerClient*> clients;
  for (int i = 0; i < n; ++i) clients.push_back(&connect_debugger());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<Exchange>> plans;
    for (int i = 0; i < n; ++i) plans.push_back(round_of(i, round));
    for (size_t step = 0; step < plans[0].size(); ++step) {
      for (int i = 0; i < n; ++i) clients[i]->send(plans[i][step].request);
      for (int i = 0; i < n; ++i) {
        const Exchange& e = plans[i][step];
        const Bytes got = clients[i]->receive(e.size);
        SCOPED_TRACE(testing::Message() << "round " << round << " step " << step << " debugger " << i);
        ASSERT_EQ(got.size(), e.size) << log();
        EXPECT_EQ(got.substr(0, 4), ack);
        if (!e.answer.empty()) {
          EXPECT_EQ(got, e.answer);
        }
        if (e.size == 8) {
          EXPECT_EQ(got.substr(6), Bytes(2, '\0'));  // the counter, then two zero bytes
        }
      }
    }
  }
  // A run answered by the halt of the same debugger while the others read and write.
  clients[0]->send(header(3));
  for (int i = 1; i < n; ++i) {
    clients[i]->send(header(6, 1, uint16_t(0x20 + i), 1) + from_hex("77"));
    EXPECT_EQ(clients[i]->receive(4), ack) << i;
    clients[i]->send(header(1));
    EXPECT_EQ(clients[i]->receive(132), ack + target_info()) << i;
  }
  clients[0]->send(header(5));
  EXPECT_EQ(clients[0]->receive(8), ack + ack);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    expect_no_more_answers(*clients[i]);
  }
  EXPECT_FALSE(contains(log(), "timerout")) << log();
}

INSTANTIATE_TEST_SUITE_P(Counts, SeveralDebuggersTest, ::testing::Values(2, 4));

// ---- A debugger that never reads ----

// A debugger that sends large data-memory reads one by one and never reads the answers: each
// answer is one register file, and once the answers waiting pass the bound the window stops
// reading the debugger (its sends stay unread) until they have gone.
TEST_F(DebugPortTest, DebuggerThatNeverReadsIsHeldWithBoundedAnswers) {
  start_with_emulator("");
  constexpr size_t ANSWER = 4 + 512;
  DebuggerClient& ide = connect_debugger();
  ide.send(header(7, 1, 0, 0xFFFF));
  EXPECT_EQ(ide.receive(ANSWER).size(), ANSWER) << "one register file, not 64 KiB";

  DebuggerClient& flood = connect_debugger();
  flood.set_window(4096);  // little room for unread answers
  debug::DebugServer& server = *window_->debug_server();
  const auto paused = [&] { return server.reading_paused(server.state().cur_sock.value()); };
  // Far more answers than the bound holds: the window stops reading at the first past it.
  int sent = 0;
  while (sent < 20000 && !paused()) {
    flood.send(header(7, 1, 0, 0xFFFF));
    loop().run_pending();
    ++sent;
  }
  ASSERT_TRUE(paused());
  const int answered = sent - 1;  // the last stays unread with those sent after it
  EXPECT_LE(server.unsent_bytes(), debug::UNSENT_PAUSE_BYTES + ANSWER);
  for (int i = 0; i < 100; ++i) {
    flood.send(header(7, 1, 0, 0xFFFF));
    loop().run_pending();
  }
  EXPECT_TRUE(paused());

  // Once the debugger reads, what it sent meanwhile is read (as the chunks it now forms) and
  // answered whole; the connection stays.
  Bytes answers;
  for (Bytes more; !(more = flood.rest()).empty();) answers += more;
  EXPECT_GT(answers.size(), size_t(answered) * ANSWER);
  EXPECT_EQ(answers.size() % ANSWER, 0u);
  for (size_t at = 0; at < answers.size(); at += ANSWER) ASSERT_EQ(answers.substr(at, 4), ack) << at;
  flood.send(header(1));
  EXPECT_EQ(flood.receive(132), ack + target_info());
  EXPECT_FALSE(contains(log(), "已断开连接")) << log();
}

}  // namespace
}  // namespace app_test
