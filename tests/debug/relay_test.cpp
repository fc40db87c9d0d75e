// The command relay, the socket events and the answers to relayed commands.
#include <cstring>

#include "debug_fixture.h"

namespace debug_test {
namespace {

using namespace debug;

using RelayTest = DebugFixture;

Bytes initial_sfr_bytes(uint16_t address, uint16_t length) {
  Bytes all(512, 0);
  for (int bank : {0, 256}) {
    all[bank + 1] = 0xBD;
    all[bank + 3] = 0x1C;
    all[bank + 4] = 0x1C;
    all[bank + 5] = 0x03;
  }
  for (int bank : {128, 384}) {
    all[bank + 0x01] = 0xFF;
    all[bank + 0x03] = 0x19;
    all[bank + 0x04] = 0xBB;
    all[bank + 0x05] = 0x1F;
    all[bank + 0x06] = 0xFF;
    all[bank + 0x08] = 0x08;
    all[bank + 0x0B] = 0x01;
  }
  Bytes out(length, 0);
  for (size_t i = 0; i < length && address + i < 512; ++i) out[i] = all[address + i];
  return out;
}

TEST_F(RelayTest, ConstantAnswersComeAtOnceWithoutTheEmulator) {
  command({CMD_IDENTIFY});
  Bytes identify = sockets.take(IDE);
  ASSERT_EQ(identify.size(), 132u);
  EXPECT_EQ(Bytes(identify.begin(), identify.begin() + 4), ack());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&identify[4])), "PIC16");
  EXPECT_EQ(identify[4 + 32], 3);
  EXPECT_EQ(identify[4 + 36], 12);
  EXPECT_EQ(identify[4 + 40], 200);
  EXPECT_EQ(identify[4 + 44], 2);
  EXPECT_EQ(identify[4 + 46], 0xC3);
  EXPECT_EQ(identify[4 + 47], 0x02);

  command({CMD_READ, SPACE_EEPROM, 0, 64});
  Bytes eeprom(63, 0xFF);
  eeprom.push_back(0);
  EXPECT_EQ(sockets.take(IDE), ack_then(eeprom));

  command({CMD_REINIT});
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_TRUE(usb.empty());
  EXPECT_EQ(state().reply_timeout, 0);
}

TEST_F(RelayTest, UnknownCommandsAndReadSpacesGetNoAnswer) {
  struct Case {
    uint8_t code;
    uint8_t space;
  } cases[] = {{0, 0}, {9, 0}, {12, 0}, {CMD_READ, SPACE_PROGRAM}, {CMD_READ, 7}, {15, 0}, {200, 1}, {255, 0}};
  for (const Case& c : cases) {
    command({c.code, c.space, 0, 4});
    ticks(12);
    EXPECT_TRUE(sockets.nothing_sent()) << int(c.code);
    EXPECT_TRUE(usb.empty()) << int(c.code);
    EXPECT_FALSE(server->gathering(IDE));
  }
}

// A read relays once, is answered with the emulator's data, and is then served from the cache.
TEST_F(RelayTest, ReadsAreRelayedOnceThenAnsweredFromTheCache) {
  Bytes stack_data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes wreg(12, 0);
  wreg[0] = 0x5A;
  Bytes sfr_block(32, 0x77);
  struct Case {
    const char* name;
    Header header;
    uint8_t usb_code;
    uint8_t reply_code;
    uint16_t offset;
    Bytes reply_data;
    int replies;  // register dumps need the whole series of blocks
    Bytes answer;
  } cases[] = {
      {"wreg", {CMD_READ_WREG}, USB_READ_WREG, 4, 0, {0x5A}, 1, wreg},
      {"pc", {CMD_READ_PC}, USB_READ_PC, 5, 0, {0x34, 0x12}, 1, {0x34, 0x12, 0, 0}},
      {"stack", {CMD_READ, SPACE_STACK, 5, 9}, USB_READ_STACK, 3, 0, stack_data, 1, stack_data},
      {"sfr", {CMD_READ, SPACE_DATA, 0x10, 4}, USB_READ_SFR, 1, 0x00, sfr_block, 1, Bytes(4, 0x77)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb.clear();
    command(c.header);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0], Bytes{c.usb_code});
    EXPECT_EQ(state().reply_timeout, REPLY_TIMEOUT_TICKS);
    reply(c.reply_code, c.offset, c.reply_data);
    if (c.reply_code == 1) reply(2, 0x150);  // the register dump ends with the last block
    EXPECT_EQ(sockets.take(IDE), ack_then(c.answer));
    EXPECT_EQ(state().reply_timeout, 0);

    command(c.header);
    EXPECT_EQ(usb.size(), 1u) << "second read relayed again";
    EXPECT_EQ(sockets.take(IDE), ack_then(c.answer));
  }
  // Run, step, halt and reset forget all four.
  command({CMD_STEP});
  EXPECT_FALSE(state().sfr_valid || state().stack_valid || state().wreg_valid || state().pc_valid);
}

TEST_F(RelayTest, UnansweredCommandsTimeOutOnTheNinthTickFromTheCachesAsTheyStand) {
  Bytes initial_stack = {0x00, 0x00, 0x81, 0x27, 0x6B, 0x04, 0x4B, 0x39, 0xFB, 0x15, 0xE2, 0x19, 0xFB, 0x1C, 0x54, 0x3F};
  Bytes initial_wreg(12, 0);
  initial_wreg[0] = 0xAA;
  struct Case {
    Header header;
    const char* log_line;
    Bytes answer;
  } cases[] = {
      {{CMD_STEP}, "cmd step timerout", ack()},
      {{CMD_READ, SPACE_DATA, 0x80, 16}, "sfr read timerout", ack_then(initial_sfr_bytes(0x80, 16))},
      {{CMD_READ, SPACE_DATA, 0, 512}, "sfr read timerout", ack_then(initial_sfr_bytes(0, 512))},
      {{CMD_READ, SPACE_STACK}, "stack read timerout", ack_then(initial_stack)},
      {{CMD_READ_WREG}, "wreg read timerout", ack_then(initial_wreg)},
      {{CMD_READ_PC}, "pc read timerout", ack_then({0, 0, 0, 0})},
      {{CMD_SET_BREAK, 0, 0x100}, "cmd set break timerout", ack()},
      {{CMD_CLEAR_BREAK, 0, 0x100}, "cmd clr break timerout", ack()},
      {{CMD_WRITE, SPACE_DATA, 0x20, 1}, "cmd write sfr timerout", ack()},
      {{CMD_WRITE, SPACE_STACK, 0, 2}, "cmd write stack timerout", ack()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_line);
    command({CMD_IDENTIFY});  // forget the caches that the previous case marked valid
    sockets.take(IDE);
    Bytes data(c.header.code == CMD_WRITE ? c.header.length : 0, 0x42);
    command(c.header, data);
    ticks(8);
    EXPECT_TRUE(sockets.take(IDE).empty());
    EXPECT_FALSE(logged(c.log_line));
    ticks(1);
    EXPECT_TRUE(logged(c.log_line));
    EXPECT_EQ(sockets.take(IDE), c.answer);
    EXPECT_EQ(state().reply_timeout, 0);
    ticks(20);
    EXPECT_TRUE(sockets.take(IDE).empty()) << "answered twice";
    log.set_text("");
  }
  EXPECT_EQ(state().iceRun, 0);

  // The timed-out read left the register file valid: another part of it comes at once.
  command({CMD_IDENTIFY});
  command({CMD_READ, SPACE_DATA, 0x80, 16});
  ticks(9);
  sockets.take(IDE);
  usb.clear();
  command({CMD_READ, SPACE_DATA, 0x100, 8});
  EXPECT_EQ(sockets.take(IDE), ack_then(initial_sfr_bytes(0x100, 8)));
  EXPECT_TRUE(usb.empty());
}

// The extension's frames, byte for byte; an IDE that never asks sees nothing new: its answers
// and the emulator's commands are those of a connection that does not ask.
TEST_F(RelayTest, ExtensionQueriesAnswerTheirFramesAndChangeNoOtherAnswer) {
  command({CMD_EXT_CAPABILITIES});  // the first bytes of the connection: not held by the HTTP guard
  EXPECT_EQ(sockets.take(IDE), (Bytes{0, 0, 0, 0, 6, 0, EXTENSION_VERSION, 2, CMD_EXT_CAPABILITIES, 1, CMD_EXT_ANSWER_STATUS, 1}));
  command({CMD_EXT_ANSWER_STATUS});
  EXPECT_EQ(sockets.take(IDE), (Bytes{0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << "nothing answered yet";
  EXPECT_TRUE(usb.empty());

  // The same session with and without the queries between its commands.
  auto session = [&](SocketId socket, bool ask) {
    Bytes seen;
    auto take = [&] {
      Bytes b = sockets.take(socket);
      seen.insert(seen.end(), b.begin(), b.end());
      if (ask) answer_status(socket);
    };
    command(socket, {CMD_IDENTIFY}), take();
    command(socket, {CMD_READ_WREG}), ticks(9), take();
    command(socket, {CMD_READ_PC}), reply(5, 0, {0x34, 0x12}), take();
    command(socket, {CMD_READ, SPACE_EEPROM, 0, 64}), take();
    command(socket, {CMD_STEP}), reply(8), take();
    return seen;
  };
  usb.clear();
  const Bytes plain = session(IDE, false);
  const std::vector<Bytes> plain_usb = std::exchange(usb, {});
  const Bytes asked = session(OTHER, true);
  EXPECT_EQ(asked, plain);
  EXPECT_EQ(usb, plain_usb);
  EXPECT_EQ(plain.size(), 132u + 16 + 8 + 68 + 4);
}

// What the answer-status query tells after each kind of answer: the time-out is told apart from
// a reply, by command, though the answer's bytes are the same.
TEST_F(RelayTest, AnswerStatusTellsATimeOutFromAReply) {
  struct Case {
    Header header;
    uint8_t reply_code;
  } cases[] = {
      {{CMD_READ_PC}, 5},
      {{CMD_READ, SPACE_DATA, 0x20, 4}, 0},  // a dump ends with block 0x150 only
      {{CMD_READ_WREG}, 4},
      {{CMD_STEP}, 8},
      {{CMD_SET_BREAK, 0, 0x10}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.header.code));
    for (bool timed_out : {true, false}) {
      command({CMD_IDENTIFY});
      sockets.take(IDE);
      command(c.header);
      if (timed_out)
        ticks(9);
      else if (c.reply_code)
        reply(c.reply_code);
      else
        reply(2, 0x150);
      EXPECT_FALSE(sockets.take(IDE).empty());
      EXPECT_EQ(answer_status(), (AnswerStatus{timed_out ? AnswerKind::TimedOut : AnswerKind::Answered, c.header.code, c.header.space}));
      EXPECT_EQ(answer_status(), (AnswerStatus{timed_out ? AnswerKind::TimedOut : AnswerKind::Answered, c.header.code, c.header.space}))
          << "a status query is no answer of its own";
    }
  }
  // Answered at once from the valid cache after the time-out: a cached answer, no time-out.
  command({CMD_READ_WREG});
  ticks(9);
  command({CMD_READ_WREG});
  EXPECT_EQ(answer_status(), (AnswerStatus{AnswerKind::Answered, CMD_READ_WREG}));
}

// A status query behind a command that waits for the emulator waits its turn and describes that
// command; another connection's query, and that connection's own status, are not held up.
TEST_F(RelayTest, AStatusQueryWaitsForTheConnectionsPreviousAnswer) {
  command(OTHER, {CMD_IDENTIFY});
  sockets.take(OTHER);
  command(IDE, {CMD_STEP});
  command(IDE, {CMD_EXT_ANSWER_STATUS});
  EXPECT_TRUE(sockets.take(IDE).empty());
  EXPECT_EQ(answer_status(OTHER), (AnswerStatus{AnswerKind::Answered, CMD_IDENTIFY}));
  ticks(9);
  Bytes expected = ack();
  const Bytes status = encode_answer_status({AnswerKind::TimedOut, CMD_STEP});
  expected.insert(expected.end(), {0, 0, 0, 0});
  expected.insert(expected.end(), status.begin(), status.end());
  EXPECT_EQ(sockets.take(IDE), expected);

  // A run acknowledged by a halt that timed out may still be running.
  command(IDE, {CMD_RUN});
  command(OTHER, {CMD_HALT});
  ticks(9);
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_EQ(answer_status(IDE), (AnswerStatus{AnswerKind::TimedOut, CMD_HALT}));
  command(IDE, {CMD_RUN});
  reply(11);
  EXPECT_EQ(answer_status(IDE), (AnswerStatus{AnswerKind::Answered, CMD_RUN}));
}

TEST_F(RelayTest, AnAnsweredReadIsNotLoggedAsTimeOut) {
  command({CMD_READ_WREG});
  reply(4, 0, {0x11});
  EXPECT_FALSE(logged("wreg read timerout"));
  EXPECT_TRUE(state().wreg_valid);
}

TEST_F(RelayTest, RunIsAcknowledgedOnItsOwnSocketWhenTheTargetStops) {
  command(IDE, {CMD_RUN});
  EXPECT_EQ(usb.back(), Bytes{USB_RUN});
  EXPECT_EQ(state().reply_timeout, 0);
  EXPECT_EQ(state().haltrun, 1);
  ticks(30);
  reply(9);  // still running
  EXPECT_TRUE(sockets.nothing_sent());

  server->on_socket_event(OTHER, EVENT_WRITE, 0);  // another debugger raises the latest event
  reply(11);
  EXPECT_TRUE(traced("run break\n"));
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_TRUE(sockets.take(OTHER).empty());
  EXPECT_EQ(state().iceRun, 1);
}

TEST_F(RelayTest, HaltAcknowledgesThePendingRunAndItself) {
  command({CMD_RUN});
  command({CMD_HALT});
  EXPECT_EQ(usb.back(), Bytes{USB_HALT});
  EXPECT_TRUE(traced("cmd_halt\n"));
  reply(9);
  EXPECT_TRUE(sockets.nothing_sent());
  reply(10);
  EXPECT_EQ(sockets.take(IDE), Bytes(8, 0));
  EXPECT_EQ(state().iceRun, 0);

  // A halt that the emulator never confirms is answered by the time-out, both acks again.
  command({CMD_HALT});
  server->on_reply_request(REPLY_ANSWERED, FROM_EMULATOR);  // a request without halt_done sends nothing
  EXPECT_TRUE(sockets.take(IDE).empty());
  command({CMD_HALT});
  ticks(9);
  EXPECT_TRUE(logged("cmd halt timerout"));
  EXPECT_EQ(sockets.take(IDE), Bytes(8, 0));
}

TEST_F(RelayTest, StepWaitsForItsReplyNotForOtherRequests) {
  command({CMD_STEP});
  reply(6);  // an unrelated reply asks for an answer: the step is not done
  EXPECT_TRUE(sockets.nothing_sent());
  reply(8);
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_EQ(state().iceRun, 0);
}

TEST_F(RelayTest, ResetIsAnsweredThenBehavesAsRun) {
  command(IDE, {CMD_RUN});
  reply(11);
  EXPECT_EQ(sockets.take(IDE), ack());

  command(OTHER, {CMD_RESET});
  EXPECT_EQ(usb.back(), Bytes{USB_RESET});
  EXPECT_TRUE(traced("CMD_RESET\n"));
  EXPECT_EQ(state().reply_timeout, 0);
  ticks(30);
  EXPECT_TRUE(sockets.nothing_sent());
  reply(13);
  EXPECT_TRUE(traced("ICE_RST_RUN\n"));
  EXPECT_TRUE(traced("return cmd_reset\n"));
  EXPECT_EQ(sockets.take(OTHER), ack());
  EXPECT_EQ(state().cmd_hdr[0], CMD_RUN);
  EXPECT_EQ(state().iceRun, 1);

  reply(11);  // a later breakpoint hit goes to the run command's socket
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_TRUE(sockets.take(OTHER).empty());
}

TEST_F(RelayTest, AnswerForRunIsDroppedBeforeAnyRunSocketIsKnown) {
  command({CMD_RESET});
  reply(13);
  EXPECT_EQ(sockets.take(IDE), ack());
  reply(11);
  EXPECT_TRUE(sockets.nothing_sent());
}

TEST_F(RelayTest, BreakpointsAreRecordedAndRelayedUnlessTheTargetRuns) {
  command({CMD_SET_BREAK, 0, 0x123});
  EXPECT_EQ(server->break_table()[0x123], 1);
  EXPECT_EQ(usb.back(), (Bytes{USB_SET_BREAK, 0x23, 0x01}));
  EXPECT_TRUE(traced("cmd_break,0123\n"));
  reply(6);
  EXPECT_EQ(sockets.take(IDE), ack());

  command({CMD_RUN});
  reply(11);
  sockets.take(IDE);
  ASSERT_EQ(state().iceRun, 1);
  size_t relayed = usb.size();
  command({CMD_SET_BREAK, 0, 0x200});
  EXPECT_EQ(usb.size(), relayed);
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_EQ(server->break_table()[0x200], 1);
  EXPECT_TRUE(traced("iceRun=1,return ack\n"));
  // Acknowledged as every breakpoint is, and told apart by the status: the emulator has it not.
  EXPECT_EQ(answer_status(), (AnswerStatus{AnswerKind::Recorded, CMD_SET_BREAK}));

  // A reset starts the target again: a breakpoint then is recorded in the same way.
  command({CMD_RESET});
  reply(13);
  sockets.take(IDE);
  relayed = usb.size();
  command({CMD_SET_BREAK, 0, 0x2});
  EXPECT_EQ(usb.size(), relayed) << "not relayed";
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_EQ(answer_status(), (AnswerStatus{AnswerKind::Recorded, CMD_SET_BREAK}));

  command({CMD_CLEAR_BREAK, 0, 0x123});  // always relayed
  EXPECT_EQ(usb.back(), (Bytes{USB_CLEAR_BREAK, 0x23, 0x01}));
  EXPECT_EQ(server->break_table()[0x123], 0);
}

TEST_F(RelayTest, BreakpointPastTheTableIsAnsweredAndRecordedNowhere) {
  std::array<uint8_t, BREAK_TABLE_SIZE> before{};
  for (uint16_t address : {uint16_t(0x2000), uint16_t(0xFFFF)}) {
    command({CMD_SET_BREAK, 0, address});
    EXPECT_EQ(usb.back(), (Bytes{USB_SET_BREAK, uint8_t(address), uint8_t(address >> 8)}));
    reply(6);
    EXPECT_EQ(sockets.take(IDE), ack());
    command({CMD_CLEAR_BREAK, 0, address});
    reply(7);
    EXPECT_EQ(sockets.take(IDE), ack());
  }
  EXPECT_TRUE(std::equal(before.begin(), before.end(), server->break_table().begin()));
}

TEST_F(RelayTest, DataReadPastTheRegisterFileIsPaddedWithZeros) {
  command({CMD_READ, SPACE_DATA, 500, 20});
  ticks(9);
  Bytes expected = initial_sfr_bytes(500, 20);
  EXPECT_EQ(sockets.take(IDE), ack_then(expected));
  command({CMD_READ, SPACE_DATA, 0x1000, 3});  // from the cache, entirely outside it
  EXPECT_EQ(sockets.take(IDE), ack_then(Bytes(3, 0)));
}

// A read longer than the register file answers the register file's size: the same bytes a
// read that fits would give, never a 64 KiB answer for 12 bytes asked.
TEST_F(RelayTest, DataReadLongerThanTheRegisterFileAnswersAtMostItsSize) {
  command({CMD_READ, SPACE_DATA, 0, 512});
  ticks(9);
  const Bytes whole = sockets.take(IDE);
  ASSERT_EQ(whole.size(), ACK_SIZE + SFR_CACHE_SIZE);
  const struct {
    uint16_t address;
    uint16_t length;
    Bytes answer;
  } cases[] = {
      {0, 513, whole},
      {0, 0xFFFF, whole},
      {500, 0xFFFF, ack_then(initial_sfr_bytes(500, 512))},
      {0xFFFF, 0xFFFF, ack_then(Bytes(512, 0))},
  };
  for (const auto& c : cases) {
    command({CMD_READ, SPACE_DATA, c.address, c.length});
    EXPECT_EQ(sockets.take(IDE), c.answer) << c.address << " " << c.length;
  }
}

TEST_F(RelayTest, ShortHeaderChunkReadsMissingBytesAsZero) {
  chunk(IDE, {CMD_READ, SPACE_EEPROM});
  EXPECT_EQ(sockets.take(IDE).size(), 68u);
  chunk(IDE, {});  // an empty chunk changes nothing
  EXPECT_EQ(state().cmd_hdr[0], CMD_READ);
}

TEST_F(RelayTest, BytesAfterAHeaderAreIgnored) {
  auto second = encode_header({CMD_IDENTIFY});
  auto first = encode_header({CMD_READ_WREG});
  Bytes both(first.begin(), first.end());
  both.insert(both.end(), second.begin(), second.end());
  chunk(IDE, both);
  EXPECT_TRUE(sockets.nothing_sent());
  EXPECT_EQ(usb.back(), Bytes{USB_READ_WREG});
}

// ---- Socket events ----

TEST_F(RelayTest, ConnectingAndDisconnectingResetBreakpoints) {
  command({CMD_SET_BREAK, 0, 5});
  reply(6);
  // Another connection (a port scan, say) leaves the debugger's breakpoints alone.
  EXPECT_EQ(server->on_socket_event(LISTENER, EVENT_ACCEPT, 0), 1);
  EXPECT_TRUE(traced("有客户端连上来了\n"));
  EXPECT_EQ(server->break_table()[5], 1);
  EXPECT_EQ(state().cur_sock, LISTENER);
  server->on_socket_event(IDE, EVENT_WRITE, 0);
  EXPECT_TRUE(traced("FD_WRITE\n"));
  EXPECT_EQ(server->on_socket_event(100, EVENT_CLOSE, 0), 1);
  EXPECT_EQ(server->break_table()[5], 1);

  // Leaving, with or without run or halt, takes the connection's breakpoints.
  struct Case {
    Header before;
  } cases[] = {{{CMD_STEP}}, {{CMD_RUN}}, {{CMD_HALT}}};
  for (const Case& c : cases) {
    command({CMD_SET_BREAK, 0, 7});
    reply(6);
    command(c.before);
    EXPECT_EQ(server->on_socket_event(IDE, EVENT_CLOSE, 0), 1);
    EXPECT_TRUE(sockets.closed.count(IDE));
    EXPECT_EQ(state().haltrun, 0);
    EXPECT_EQ(server->break_table()[7], 0);
    ticks(9);  // what the closed connection left waiting times out, answered to nobody
    sockets.closed.clear();
  }
  EXPECT_TRUE(traced("有客户端断开了,haltrun=1\n"));
  EXPECT_TRUE(traced("有客户端断开了,haltrun=0\n"));
}

// A connection alone starts from no breakpoints, in the emulator too: what an earlier call left
// there (relayed, or recorded while the target ran) is cleared before its first command, so the
// target stops only where this one says.
TEST_F(RelayTest, ALoneConnectionFindsNoBreakpointOfAnEarlierOneInTheEmulator) {
  command({CMD_SET_BREAK, 0, 6});
  reply(6);
  command({CMD_RUN});
  reply(11);
  command({CMD_SET_BREAK, 0, 9});  // recorded: it reaches the emulator with a download
  command({CMD_CLEAR_BREAK, 0, 3});  // never set: nothing to clear later
  reply(7);
  EXPECT_EQ(server->on_socket_event(IDE, EVENT_CLOSE, 0), 1);
  const size_t relayed = usb.size();

  EXPECT_EQ(server->on_socket_event(LISTENER, EVENT_ACCEPT, 0), 1);
  ASSERT_EQ(usb.size(), relayed + 1) << "one at a time";
  EXPECT_EQ(usb.back(), (Bytes{USB_CLEAR_BREAK, 6, 0}));
  const SocketId next = sockets.next_connection - 1;
  command(next, {CMD_STEP});  // the emulator's next command waits its turn behind the clears
  reply(7);
  EXPECT_EQ(usb.back(), (Bytes{USB_CLEAR_BREAK, 9, 0}));
  reply(7);
  EXPECT_EQ(usb.back(), (Bytes{USB_STEP}));
  EXPECT_TRUE(sockets.take(next).empty()) << "the clears' answers go to nobody";
  EXPECT_EQ(server->break_table()[6] + server->break_table()[9], 0);

  // Cleared once: the next lone connection finds nothing left to clear.
  reply(8);
  EXPECT_EQ(sockets.take(next), ack());
  EXPECT_EQ(server->on_socket_event(next, EVENT_CLOSE, 0), 1);
  const size_t after = usb.size();
  EXPECT_EQ(server->on_socket_event(LISTENER, EVENT_ACCEPT, 0), 1);
  EXPECT_EQ(usb.size(), after);
}

// Commands for the emulator sent without waiting for their answers wait their turn; past the
// bound the connection is not read, and it is read on as they are answered, each once in order.
TEST_F(RelayTest, CommandsSentWithoutWaitingAreBoundedAndAnsweredInOrder) {
  const auto step = encode_header({CMD_STEP});
  for (size_t i = 0; i <= QUEUED_PAUSE_COMMANDS + 4; ++i) sockets.inbox[IDE].push_back(Bytes(step.begin(), step.end()));
  for (size_t i = 0; i <= QUEUED_PAUSE_COMMANDS + 4; ++i) server->on_socket_event(IDE, EVENT_READ, 0);
  EXPECT_TRUE(server->reading_paused(IDE));
  EXPECT_EQ(usb.size(), 1u) << "one step at a time";
  size_t answered = 0;
  for (int i = 0; i < 40 && answered < QUEUED_PAUSE_COMMANDS + 5; ++i) {
    reply(8);
    answered += sockets.take(IDE).size() / ACK_SIZE;
    // As the socket layer does while bytes remain after a read.
    if (!sockets.inbox[IDE].empty() && !server->reading_paused(IDE)) server->on_socket_event(IDE, EVENT_READ, 0);
  }
  EXPECT_EQ(answered, QUEUED_PAUSE_COMMANDS + 5);
  EXPECT_FALSE(server->reading_paused(IDE));
  EXPECT_TRUE(sockets.inbox[IDE].empty());
}

TEST_F(RelayTest, AListenerOutOfDescriptorsIsLoggedAndKeepsListening) {
  EXPECT_EQ(server->on_socket_event(LISTENER, EVENT_ACCEPT_PAUSED, 0), 1);
  EXPECT_TRUE(logged("调试器连接太多，系统没有空闲的文件描述符，暂停接受新连接，稍后再试"));
  EXPECT_FALSE(sockets.closed.count(LISTENER));
}

TEST_F(RelayTest, AnEventWithAnErrorOnlyClosesItsSocket) {
  command({CMD_SET_BREAK, 0, 7});
  EXPECT_EQ(server->on_socket_event(IDE, EVENT_CLOSE, 10054), 0);
  EXPECT_TRUE(sockets.closed.count(IDE));
  EXPECT_EQ(server->break_table()[7], 1);

  auto identify = encode_header({CMD_IDENTIFY});
  sockets.inbox[OTHER].push_back(Bytes(identify.begin(), identify.end()));
  EXPECT_EQ(server->on_socket_event(OTHER, EVENT_READ, 10053), 0);
  EXPECT_TRUE(sockets.sent[OTHER].empty()) << "an errored read is not read";
}

TEST_F(RelayTest, AFailedReceiveClosesTheSocketAndDropsTheChunk) {
  sockets.fail_receive = true;
  auto header = encode_header({CMD_IDENTIFY});
  chunk(IDE, Bytes(header.begin(), header.end()));
  EXPECT_TRUE(sockets.closed.count(IDE));
  EXPECT_FALSE(state().have_cmd);
}

TEST_F(RelayTest, AnHttpRequestIsClosedBeforeItReachesTheRelay) {
  const char* requests[] = {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n", "POST /x HTTP/1.1\r\n", "OPTIONS * HTTP/1.1\r\n",
                            "PUT /", "DELETE /", "HEAD /", "PATCH /", "CONNECT a:1", "TRACE /"};
  SocketId socket = 200;
  // Also while a write waits for data from an earlier connection.
  command({CMD_WRITE, SPACE_PROGRAM, 0, 8192}, {}, 12);
  ASSERT_TRUE(server->gathering(IDE));
  for (const char* request : requests) {
    chunk(socket, Bytes(request, request + std::strlen(request)));
    EXPECT_TRUE(sockets.closed.count(socket)) << request;
    ++socket;
  }
  EXPECT_EQ(server->gathering(IDE)->len, 8192);
  EXPECT_EQ(server->gathering(IDE)->ptr, 0);
  EXPECT_TRUE(sockets.nothing_sent());
  EXPECT_TRUE(usb.empty());

  // Only the first bytes of a connection are checked: a debugger's later data is never refused.
  chunk(socket, Bytes(8192, 0));
  chunk(socket, {'G', 'E', 'T', ' '});
  EXPECT_FALSE(sockets.closed.count(socket));
}

// The first bytes decide however the peer splits them; bytes that only look like the start of
// a method are held until they cannot be one, then reach the relay as they came.
TEST_F(RelayTest, HttpRequestSplitAcrossChunksIsClosed) {
  const std::vector<std::vector<std::string>> requests = {
      {"GE", "T / HTTP/1.1\r\n"},
      {"G", "E", "T", " /"},
      {"OPTIO", "NS * HTTP/1.1\r\n"},
      {"POST", " /x HTTP/1.1\r\n\r\n\x06\x00\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00"},
  };
  command({CMD_WRITE, SPACE_PROGRAM, 0, 8192}, {}, 12);
  SocketId socket = 200;
  for (const auto& pieces : requests) {
    for (const std::string& piece : pieces) chunk(socket, Bytes(piece.begin(), piece.end()));
    EXPECT_TRUE(sockets.closed.count(socket)) << pieces[0];
    ++socket;
  }
  EXPECT_EQ(server->gathering(IDE)->len, 8192);
  EXPECT_TRUE(sockets.nothing_sent());
  EXPECT_TRUE(usb.empty());

  // Not a method after all: handed on, and the connection is served from then on.
  chunk(socket, {'G', 'E'});
  chunk(socket, {'X'});
  auto identify = encode_header({CMD_IDENTIFY});
  chunk(socket, Bytes(identify.begin(), identify.end()));
  EXPECT_FALSE(sockets.closed.count(socket));
  EXPECT_EQ(sockets.take(socket).size(), ACK_SIZE + TARGET_INFO_SIZE);
}

// ---- Answers a debugger does not read ----

TEST_F(RelayTest, ConnectionWithUnsentAnswersIsNotReadUntilTheyHaveGone) {
  auto identify = encode_header({CMD_IDENTIFY});
  sockets.queued[IDE] = UNSENT_PAUSE_BYTES + 1;
  chunk(IDE, Bytes(identify.begin(), identify.end()));
  EXPECT_TRUE(server->reading_paused(IDE));
  EXPECT_TRUE(sockets.sent[IDE].empty());
  EXPECT_EQ(sockets.inbox[IDE].size(), 1u) << "left unread";
  command(OTHER, {CMD_IDENTIFY});
  EXPECT_EQ(sockets.take(OTHER).size(), ACK_SIZE + TARGET_INFO_SIZE) << "others are served";

  sockets.queued[IDE] = UNSENT_PAUSE_BYTES;
  server->on_socket_event(IDE, EVENT_WRITE, 0);
  EXPECT_FALSE(server->reading_paused(IDE));
  EXPECT_EQ(sockets.take(IDE).size(), ACK_SIZE + TARGET_INFO_SIZE);
}

TEST_F(RelayTest, ConnectionWhoseAnswersPileUpPastTheBoundIsClosed) {
  command(IDE, {CMD_RUN});
  sockets.queued[IDE] = UNSENT_CLOSE_BYTES + 1;
  reply(REPLY_RUN_BREAK);
  EXPECT_TRUE(sockets.closed.count(IDE));
  EXPECT_TRUE(logged("调试器超过1048576字节的应答没有读取，已断开连接!")) << log.text();
}

}  // namespace
}  // namespace debug_test
