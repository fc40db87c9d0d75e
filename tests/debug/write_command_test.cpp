// Gathering a write's data across chunks and carrying the write out.
#include "debug_fixture.h"
#include "i18n/i18n.h"

namespace debug_test {
namespace {

using namespace debug;

Bytes program_image(uint8_t seed) {
  Bytes image(PROGRAM_COMPARE_SIZE);
  for (size_t i = 0; i < image.size(); i += 2) {
    uint16_t word = uint16_t((i * 7 + seed) & 0x3FFF);
    image[i] = uint8_t(word);
    image[i + 1] = uint8_t(word >> 8);
  }
  return image;
}

Bytes erased_image() {
  Bytes image(PROGRAM_COMPARE_SIZE);
  for (size_t i = 0; i < image.size(); i += 2) {
    image[i] = 0xFF;
    image[i + 1] = 0x3F;
  }
  return image;
}

// The same writes arrive whole in IDE-sized chunks, in header-sized pieces or byte by byte.
class ChunkedWriteTest : public DebugFixture, public ::testing::WithParamInterface<size_t> {
protected:
  size_t chunk_size() const { return GetParam(); }
  void write_program(const Bytes& image) { command({CMD_WRITE, SPACE_PROGRAM, 0, uint16_t(image.size())}, image, chunk_size()); }
  // Reads WREG once so that a valid cache shows whether the write forgot it.
  void fill_wreg_cache() {
    command({CMD_READ_WREG});
    reply(4, 0, {0x12});
    sockets.take(IDE);
    usb.clear();
  }
};

TEST_P(ChunkedWriteTest, ProgramEqualToTheLoadedFileIsKept) {
  Bytes image = program_image(3);
  std::copy(image.begin(), image.end(), file_buf.begin());
  fill_wreg_cache();
  write_program(image);
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_EQ(usb, std::vector<Bytes>{{USB_KEEP_PROGRAM}});
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(traced("Cache Hitted: the emulator holds this program\n"));
  EXPECT_TRUE(state().wreg_valid);
  EXPECT_FALSE(server->gathering(IDE));
  EXPECT_TRUE(traced("prog_ptr=2000\n"));
}

// An all-erased image names no program: nothing to burn. It was acknowledged with the four zero
// bytes of a verified burn, with 0x16 relayed, and read as "burned and verified" while nothing
// was; it is refused as a write that loads nothing, and the emulator hears nothing of it.
TEST_P(ChunkedWriteTest, ErasedProgramIsRefusedAsNothingToBurn) {
  fill_wreg_cache();
  write_program(erased_image());
  EXPECT_TRUE(traced("ERASE !!\n"));
  EXPECT_FALSE(traced("Cache"));
  EXPECT_EQ(sockets.take(IDE), (Bytes{REPLY_NO_VERIFY, 0, 0, 0}));
  EXPECT_TRUE(usb.empty());
  EXPECT_EQ(downloads, 0);
  EXPECT_TRUE(logged("不烧录: 调试器写入的程序字(0x0000-0x0FFF)全为擦除状态(0x3FFF)，没有要烧录的字!")) << log.text();
  EXPECT_TRUE(state().wreg_valid);
}

// A different program starts the download and is answered by the download's outcome, carried
// in the acknowledgement: a download that ends without a verification status sends value 1 and
// still gets the IDE its answer, which must not read as a verified burn.
TEST_P(ChunkedWriteTest, DifferentProgramIsAnsweredWithTheDownloadOutcome) {
  struct Case {
    int value;
    bool box;
  } cases[] = {{REPLY_ANSWERED, false}, {REPLY_VERIFY_FAILED, true}, {REPLY_NO_VERIFY, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fill_wreg_cache();
    boxes.clear();
    Bytes image = program_image(uint8_t(c.value + 1));
    image[4000] ^= 1;
    int before = downloads;
    write_program(image);
    EXPECT_EQ(downloads, before + 1);
    EXPECT_TRUE(sockets.take(IDE).empty());
    EXPECT_TRUE(usb.empty());
    EXPECT_FALSE(state().wreg_valid);
    EXPECT_EQ(state().reply_timeout, 0) << "a download is never timed out here";

    replies.request_reply(FROM_DOWNLOAD, c.value);
    EXPECT_EQ(sockets.take(IDE), (Bytes{uint8_t(c.value), 0, 0, 0}));
    EXPECT_EQ(boxes, c.box ? std::vector<std::string>{"仿真器文件下载校验失败！"} : std::vector<std::string>{});
    traces.clear();
  }
}

// A command relayed before the write leaves its time-out armed and its reply on the way; either
// used to answer the write with value 0, a verified burn, while the chip was still being burned.
TEST_P(ChunkedWriteTest, OnlyTheDownloadAnswersAProgramWrite) {
  command(OTHER, {CMD_STEP});
  write_program(program_image(5));
  EXPECT_EQ(downloads, 1);
  reply(4, 0, {0x12});  // a WREG reply completes an answer
  ticks(12);
  EXPECT_TRUE(sockets.take(IDE).empty());
  EXPECT_EQ(sockets.take(OTHER), ack()) << "the step's own time-out";
  replies.request_reply(FROM_DOWNLOAD, REPLY_VERIFY_FAILED);
  EXPECT_EQ(sockets.take(IDE), (Bytes{REPLY_VERIFY_FAILED, 0, 0, 0}));
  // A burn started at the window later reports its status: no debugger waits for it.
  replies.request_reply(FROM_DOWNLOAD, REPLY_ANSWERED);
  EXPECT_TRUE(sockets.nothing_sent());
}

TEST_P(ChunkedWriteTest, DownloadThatCannotStartAnswersAtOnce) {
  download_outcome = REPLY_NO_VERIFY;  // the emulation file failed to load: a nested request
  write_program(program_image(9));
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(sockets.take(IDE), (Bytes{REPLY_NO_VERIFY, 0, 0, 0}));
  EXPECT_TRUE(boxes.empty());
}

TEST_P(ChunkedWriteTest, DataLandContiguouslyFromTheirAddress) {
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  command({CMD_WRITE, SPACE_EEPROM, 0x300, uint16_t(data.size())}, data, chunk_size());
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_TRUE(usb.empty()) << "EEPROM data are not relayed";
  EXPECT_TRUE(std::equal(data.begin(), data.end(), server->prog().begin() + 0x300));
  EXPECT_EQ(server->prog()[0x2FF], 0);
  EXPECT_EQ(server->prog()[0x300 + data.size()], 0);
  EXPECT_TRUE(traced("prog_ptr=0eb8\n")) << "0x300 + 3000";
}

// Every way a program write is answered, as the IDE sees it (unchanged) and as the answer-status
// query tells it: only a verified burn reads as burned.
TEST_P(ChunkedWriteTest, AnswerStatusTellsABurnFromAProgramNotBurned) {
  i18n::set_language(i18n::Language::Chinese);  // the log lines as the program writes them
  const Bytes image = program_image(7);
  const AnswerStatus burned{AnswerKind::Burned, CMD_WRITE, SPACE_PROGRAM};
  struct Case {
    const char* name;
    std::function<void()> write;
    Bytes answer;
    AnswerStatus status;
    const char* log_line;
  } cases[] = {
      {"downloaded and verified", [&] { write_program(image); replies.request_reply(FROM_DOWNLOAD, REPLY_ANSWERED); },
       ack(), burned, nullptr},
      {"download not verified", [&] { write_program(image); replies.request_reply(FROM_DOWNLOAD, REPLY_NO_VERIFY); },
       {1, 0, 0, 0}, {AnswerKind::Refused, CMD_WRITE, SPACE_PROGRAM, 1}, nullptr},
      {"verification failed", [&] { write_program(image); replies.request_reply(FROM_DOWNLOAD, REPLY_VERIFY_FAILED); },
       {2, 0, 0, 0}, {AnswerKind::Refused, CMD_WRITE, SPACE_PROGRAM, 2}, nullptr},
      {"equal to the file the emulator holds",
       [&] {
         std::copy(image.begin(), image.end(), file_buf.begin());
         write_program(image);
         std::fill(file_buf.begin(), file_buf.end(), uint8_t(0));
       },
       ack(), {AnswerKind::Kept, CMD_WRITE, SPACE_PROGRAM}, nullptr},
      {"the download finds the emulator holds it",
       [&] {
         download_action = [&] { server->answer_program_kept(); };
         write_program(image);
       },
       ack(), {AnswerKind::Kept, CMD_WRITE, SPACE_PROGRAM}, nullptr},
      {"only breakpoints changed",
       [&] {
         download_action = [&] { server->answer_breakpoints_changed({5}, {}); };
         write_program(image);
       },
       ack(), {AnswerKind::BreakpointsOnly, CMD_WRITE, SPACE_PROGRAM}, "调试器只改了断点，仿真器保留程序，不再烧录: 设置1个，清除0个断点"},
      {"erased", [&] { write_program(erased_image()); }, {1, 0, 0, 0}, {AnswerKind::Refused, CMD_WRITE, SPACE_PROGRAM, 1}, nullptr},
      {"not the IDE's form", [&] { command({CMD_WRITE, SPACE_PROGRAM, 2, 4}, {1, 2, 3, 4}, chunk_size()); },
       {1, 0, 0, 0}, {AnswerKind::Refused, CMD_WRITE, SPACE_PROGRAM, 1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A burn before each: the status must be this write's, never the last burn's.
    write_program(program_image(1));
    replies.request_reply(FROM_DOWNLOAD, REPLY_ANSWERED);
    sockets.take(IDE);
    ASSERT_EQ(answer_status(), burned);
    download_action = nullptr;
    c.write();
    download_action = nullptr;
    EXPECT_EQ(sockets.take(IDE), c.answer);
    EXPECT_EQ(answer_status(), c.status);
    if (c.log_line) {
      EXPECT_TRUE(logged(c.log_line)) << log.text();
    }
    log.set_text("");
    ticks(12);  // the breakpoint relay's time-out
    sockets.take(IDE);
  }
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, ChunkedWriteTest, ::testing::Values(size_t(1), size_t(12), size_t(1500)),
                         [](const auto& info) { return "chunks_of_" + std::to_string(info.param); });

using WriteTest = DebugFixture;

TEST_F(WriteTest, RegisterWriteSendsOnlyItsFirstByteAndWaitsForTheEmulator) {
  command({CMD_READ, SPACE_DATA, 0x20, 1});
  reply(2, 0x150);
  sockets.take(IDE);
  usb.clear();
  command({CMD_WRITE, SPACE_DATA, 0x0120, 3}, {0xA1, 0xA2, 0xA3});
  EXPECT_EQ(usb, (std::vector<Bytes>{{USB_WRITE_SFR, 0x20, 0x01, 3, 0, 0xA1}}));
  EXPECT_TRUE(traced("cmd_write_sfr"));
  EXPECT_EQ(state().reply_timeout, REPLY_TIMEOUT_TICKS);
  EXPECT_TRUE(state().sfr_valid) << "the cached value from before the write stays";
  EXPECT_TRUE(sockets.take(IDE).empty());
}

TEST_F(WriteTest, StackWriteSendsTwoBytes) {
  command({CMD_WRITE, SPACE_STACK, 4, 2}, {0x34, 0x12});
  EXPECT_EQ(usb, (std::vector<Bytes>{{USB_WRITE_STACK, 4, 0, 2, 0, 0x34, 0x12}}));
  EXPECT_TRUE(traced("Write STACK! STACK=04,length=2,data0=34,data1=12"));
  EXPECT_EQ(state().reply_timeout, REPLY_TIMEOUT_TICKS);
}

TEST_F(WriteTest, WritesAtTheEndOfTheImageStayInsideIt) {
  command({CMD_WRITE, SPACE_EEPROM, 0xFFF0, 1488}, Bytes(1488, 0x66));
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_EQ(server->prog()[0xFFFF], 0x66);
  EXPECT_EQ(server->prog()[0], 0) << "nothing wrapped around";

  usb.clear();
  command({CMD_WRITE, SPACE_STACK, 0xFFFF, 2}, {0x77, 0x88});
  EXPECT_EQ(usb, (std::vector<Bytes>{{USB_WRITE_STACK, 0xFF, 0xFF, 2, 0, 0x77, 0}}));
}

TEST_F(WriteTest, FirstChunkWithMoreThanAnnouncedMakesTheNextChunkEndTheWrite) {
  Bytes data(20, 0x31);
  command({CMD_WRITE, SPACE_EEPROM, 0x40, 4}, data);
  ASSERT_TRUE(server->gathering(IDE));
  EXPECT_EQ(server->gathering(IDE)->len, -16);

  auto identify = encode_header({CMD_IDENTIFY});
  chunk(IDE, Bytes(identify.begin(), identify.end()));
  EXPECT_TRUE(traced("3:cmdUpdate\n"));
  EXPECT_EQ(sockets.take(IDE), ack()) << "the write is answered; the identify is dropped";
  EXPECT_FALSE(server->gathering(IDE));
  EXPECT_TRUE(traced("prog_ptr=0000\n"));
  EXPECT_EQ(server->prog()[0x40 + 19], 0x31) << "all data of the first chunk are stored";
}

TEST_F(WriteTest, SurplusOfAFurtherChunkIsDropped) {
  command({CMD_WRITE, SPACE_EEPROM, 0x10, 10});
  Bytes more(10 + HEADER_SIZE, 0x44);
  auto identify = encode_header({CMD_IDENTIFY});
  std::copy(identify.begin(), identify.end(), more.begin() + 10);
  chunk(IDE, more);
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_EQ(server->prog()[0x10 + 9], 0x44);
  EXPECT_EQ(server->prog()[0x10 + 10], 0);
  EXPECT_TRUE(traced("prog_ptr=001a\n"));
}

// A debugger that does not wait for an answer gets its answers in the order of its commands,
// each once: the earlier command's time-out answers that command alone.
TEST_F(WriteTest, AWriteBehindAnUnansweredCommandIsAnsweredOnceInTurn) {
  command({CMD_STEP});
  command({CMD_WRITE, SPACE_EEPROM, 0, 1}, {1});
  EXPECT_TRUE(sockets.take(IDE).empty());
  ticks(9);
  EXPECT_TRUE(logged("cmd step timerout"));
  EXPECT_EQ(sockets.take(IDE), Bytes(8, 0));
  ticks(20);
  EXPECT_TRUE(sockets.take(IDE).empty());
  EXPECT_FALSE(logged("Write EEPROM!"));
}

// ---- Writes belong to their connection ----

TEST_F(WriteTest, OtherConnectionsAreServedWhileAWriteGathers) {
  command(IDE, {CMD_WRITE, SPACE_EEPROM, 0x20, 4}, {9, 8});
  command(OTHER, {CMD_IDENTIFY});
  EXPECT_EQ(sockets.take(OTHER).size(), ACK_SIZE + TARGET_INFO_SIZE);
  command(OTHER, {CMD_WRITE, SPACE_STACK, 6, 2}, {0x34, 0x12});
  EXPECT_EQ(usb, (std::vector<Bytes>{{USB_WRITE_STACK, 6, 0, 2, 0, 0x34, 0x12}}));
  EXPECT_TRUE(sockets.take(IDE).empty());

  chunk(IDE, {7, 6});
  EXPECT_EQ(sockets.take(IDE), ack()) << "the write completes on its own connection";
  EXPECT_EQ(Bytes(server->prog().begin() + 0x20, server->prog().begin() + 0x24), (Bytes{9, 8, 7, 6}));
}

// A debugger that dies (or stalls) half-way through a program write: its write is dropped with
// a log line, nothing is downloaded, and the next debugger's commands are answered as usual.
TEST_F(WriteTest, HalfFinishedWriteOfAGoneDebuggerIsAbandoned) {
  const struct {
    const char* name;
    int close_error;  // -1: the debugger falls silent instead
    const char* log_line;
  } cases[] = {
      {"close", 0, "调试器连接断开，写命令还差7192字节没收到，已作废!"},
      {"reset", 10054, "调试器连接断开，写命令还差7192字节没收到，已作废!"},
      {"silence", -1, "调试器写命令5秒没有收到数据，还差7192字节，已作废并断开连接!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sockets.closed.clear();
    const size_t log_before = log.text().size();
    Bytes image(PROGRAM_COMPARE_SIZE, 0x11);
    command(IDE, {CMD_WRITE, SPACE_PROGRAM, 0, uint16_t(image.size())}, Bytes(image.begin(), image.begin() + 1000), 500);
    if (c.close_error >= 0)
      server->on_socket_event(IDE, EVENT_CLOSE, c.close_error);
    else
      ticks(WRITE_IDLE_TICKS);
    EXPECT_NE(log.text().find(std::string(c.log_line) + "\r\n", log_before), std::string::npos) << log.text();
    EXPECT_TRUE(sockets.closed.count(IDE));
    EXPECT_FALSE(server->gathering(IDE));

    for (int i = 0; i < 3; ++i) {
      command(OTHER, {CMD_IDENTIFY});
      EXPECT_EQ(sockets.take(OTHER).size(), ACK_SIZE + TARGET_INFO_SIZE);
    }
    chunk(OTHER, Bytes(image.begin() + 1000, image.begin() + 2500));  // the rest, as a stray chunk
    EXPECT_EQ(downloads, 0);
    EXPECT_TRUE(usb.empty());
  }
}

TEST_F(WriteTest, WriteStaysOpenWhileBytesKeepComing) {
  command(IDE, {CMD_WRITE, SPACE_EEPROM, 0, 3});
  for (uint8_t b : {1, 2}) {
    ticks(WRITE_IDLE_TICKS - 1);
    chunk(IDE, {b});
  }
  ASSERT_TRUE(server->gathering(IDE));
  chunk(IDE, {3});
  EXPECT_EQ(sockets.take(IDE), ack());
  EXPECT_TRUE(sockets.closed.empty());
}

// Only the IDE's form of a program write, the whole program memory from address 0, is carried
// out; any other is answered as a download that did not happen (status 1), logged, and sends
// nothing to the emulator.
TEST_F(WriteTest, ProgramWriteInAnyOtherFormIsRefused) {
  std::fill(file_buf.begin(), file_buf.end(), 0x22);  // nothing the writes send matches it
  const struct {
    uint16_t address;
    uint16_t length;
    const char* log_line;
  } cases[] = {
      {0, 8190, "调试器写程序的地址0、长度8190不是从地址0开始的8192字节，不下载!"},
      {0, 8194, "调试器写程序的地址0、长度8194不是从地址0开始的8192字节，不下载!"},
      {2, 8192, "调试器写程序的地址2、长度8192不是从地址0开始的8192字节，不下载!"},
      {0x100, 16, "调试器写程序的地址256、长度16不是从地址0开始的8192字节，不下载!"},
      {0, 0, "调试器写程序的地址0、长度0不是从地址0开始的8192字节，不下载!"},
      {0, 0xFFFF, "调试器写程序的地址0、长度65535不是从地址0开始的8192字节，不下载!"},
      {0, 2, "调试器写程序的地址0、长度2不是从地址0开始的8192字节，不下载!"},
  };
  command({CMD_READ_WREG});
  reply(4, 0, {0x12});
  sockets.take(IDE);
  usb.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_line);
    command({CMD_WRITE, SPACE_PROGRAM, c.address, c.length}, Bytes(c.length, 0x3F));
    EXPECT_EQ(sockets.take(IDE), (Bytes{REPLY_NO_VERIFY, 0, 0, 0})) << "answered, never as a verified download";
    EXPECT_TRUE(logged(c.log_line)) << log.text();
    EXPECT_EQ(downloads, 0);
    EXPECT_TRUE(usb.empty());
    EXPECT_TRUE(state().wreg_valid) << "nothing changed on the target";
  }
}

}  // namespace
}  // namespace debug_test
