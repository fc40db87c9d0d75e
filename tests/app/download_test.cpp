// The program download through the window, seen in the virtual emulator's trace: the block
// table of each burn size, breakpoints, the checksum label, the debugger's answer, refusals,
// failures and time-outs, one transfer at a time, and closing the window mid-transfer.

#include <algorithm>

#include "res/templates.h"
#include "image/cksum.h"
#include "image/image_buffer.h"
#include "app/window_messages.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

// What a download should send for a HEX file of `words` and the information block the load
// built: program words (erased past the file's), then the block with words 32-47 zero.
uint16_t expected_cksum(const std::vector<uint16_t>& words, const image::InfoBlock& info) {
  std::vector<uint16_t> all = words;
  all.resize(image::PROGRAM_WORDS, 0x3FFF);
  for (size_t i = 0; i < info.size(); ++i) all.push_back(i >= 32 && i < 48 ? 0 : info[i]);
  const Bytes bytes = word_bytes(all);
  return image::cksum(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0xFFFF);
}

std::string label_text(uint16_t sum) {
  char text[16];
  std::snprintf(text, sizeof text, "CKSUM: 0x%04x", unsigned(sum));
  return text;
}

// ---- The block table of each burn size ----

struct BlockCase {
  Place place;
  const char* scenario;              // a chip that takes this position
  std::vector<std::string> writes;   // every QEN_WRITE, in order
};

class DownloadBlocks : public TransferTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(DownloadBlocks, GoOutAsTheBlockTableSaysAndVerify) {
  const BlockCase& c = GetParam();
  start_with_emulator(c.scenario);
  // A whole 8,192-word program: the smaller sizes must cut it, once the user has said yes to
  // burning without the words from otp_size on, which the question names.
  const std::vector<uint16_t> words = program_words(1);
  write_file(path("prog.hex"), hex_text(words, c.place.config));
  window_->choose_file(path("prog.hex"));
  mark();
  run(app::MSG_START_DOWNLOAD);
  char beyond[64];
  std::snprintf(beyond, sizeof beyond, "0x%04X 以上的程序字不会烧录", unsigned(c.place.otp_size));
  EXPECT_EQ(std::count_if(questions.begin(), questions.end(), [&](const std::string& q) { return contains(q, beyond); }),
            c.place.otp_size < 8192 ? 1 : 0);

  EXPECT_EQ(trace().writes(), c.writes);
  const size_t program_pieces = size_t(c.place.otp_size) * 2 / 256;
  const std::vector<nlohmann::json> pieces = trace().pieces();
  ASSERT_EQ(pieces.size(), program_pieces + 1);
  for (size_t i = 0; i < program_pieces; ++i) {
    EXPECT_EQ(pieces[i].value("offset", -1), int(i * 256 % 0x2000)) << i;
    EXPECT_EQ(pieces[i].value("length", -1), 256) << i;
  }
  EXPECT_EQ(trace().piece_bytes(0, program_pieces),
            word_bytes({words.begin(), words.begin() + c.place.otp_size}));

  // The first 32 words of the information block, with the configuration words at 6-8.
  const image::InfoBlock& info = window_->program_image().info_block();
  EXPECT_EQ(pieces.back().value("offset", -1), 0);
  EXPECT_EQ(trace().piece_bytes(program_pieces, 1), word_bytes({info.begin(), info.begin() + 32}));
  EXPECT_EQ(info[6], c.place.config[0]);
  EXPECT_EQ(info[7], c.place.config[1]);
  EXPECT_EQ(info[8], c.place.config[2] | 0x0010);

  const std::string text = since_mark();
  EXPECT_EQ(count(text, "芯片IFEN校验正确 ! "), 1) << text;
  EXPECT_EQ(count(text, "下载完毕! "), 1) << text;
  EXPECT_EQ(progress(), 100);
  EXPECT_TRUE(download_buttons_enabled());
  EXPECT_FALSE(window_->transfers().write_thread());
  EXPECT_EQ(cksum_label(), label_text(expected_cksum(words, info)));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DownloadBlocks,
    ::testing::Values(
        BlockCase{P8K, "", {"18", "1900000010", "1900100010", "1a00100010"}},
        BlockCase{P4K_1, "[chip]\nmode = 4K\npositions = 0\n", {"18", "1900080010", "1a00080010"}},
        BlockCase{P2K_1, "[chip]\nmode = 2K\npositions = 0\n", {"18", "1900040008", "1a00040008"}},
        BlockCase{P1K_3, "[chip]\nmode = 1K\npositions = 0 1 2\n", {"18", "1900060004", "1a00060004"}}),
    [](const auto& info) {
      std::string name = info.param.place.name;
      for (char& ch : name)
        if (ch == '/') ch = '_';
      return "P" + name;
    });

// ---- Breakpoints and the checksum label ----

TEST_F(TransferTest, BreakpointFromTheDebuggerMarksItsWordAndChangesTheChecksum) {
  start_with_emulator("");
  choose_hex(P8K, 2);
  const std::vector<uint16_t> words = program_words(2);
  ASSERT_EQ(window_->send_load(), 0);
  const std::string plain = cksum_label();

  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  debugger.send(DebuggerClient::header(10, 0, 5, 0));
  EXPECT_EQ(debugger.receive(4), Bytes(4, '\0'));  // the emulator's reply 6 answers it
  ASSERT_EQ(window_->debug_server()->state().iceRun, 0);

  run(app::MSG_START_DOWNLOAD);
  // Word 5 carries bit 14; its neighbours do not.
  EXPECT_EQ(trace().piece_bytes(0, 1).substr(8, 6), word_bytes({words[4], uint16_t(words[5] | 0x4000), words[6]}));
  EXPECT_NE(cksum_label(), plain);
  std::vector<uint16_t> marked = words;
  marked[5] |= 0x4000;
  EXPECT_EQ(cksum_label(), label_text(expected_cksum(marked, window_->program_image().info_block())));
}

TEST_F(TransferTest, LoadDuringADownloadChangesNeitherItsChecksumLabelNorIt) {
  // The sender waits at its first pause between pieces until the test moves the clock: the
  // load below lands while the pieces go out.
  start_with_emulator("[chip]\nmode = 4K\npositions = 0\n", paused(20ms));
  choose_hex(P4K_1, 3);
  ASSERT_EQ(window_->send_load(), 0);
  // A load shows the checksum a download of the file would carry.
  const std::string loaded = cksum_label();
  EXPECT_EQ(loaded, label_text(expected_cksum(program_words(3, 4096), window_->program_image().info_block())));

  window_->window().send(app::MSG_START_DOWNLOAD);
  const std::string first = cksum_label();
  EXPECT_EQ(first, loaded);
  ASSERT_TRUE(window_->transfers().busy());
  // Another program at another position, loaded through the configuration tab meanwhile.
  write_file(path("prog.hex"), hex_text(program_words(4, 4096), P4K_0.config));
  ASSERT_EQ(window_->send_load(), 0);
  EXPECT_EQ(window_->fuse().controls().text(1026), "OTP_KMOD:0");
  EXPECT_EQ(window_->program_image().burn_offset(), 0);
  EXPECT_EQ(cksum_label(), first);
  wait_idle();

  // The download kept its own words and the position taken when it started.
  EXPECT_EQ(trace().writes(), (std::vector<std::string>{"18", "1900080010", "1a00080010"}));
  const std::vector<uint16_t> words = program_words(3);
  EXPECT_EQ(trace().piece_bytes(0, 32), word_bytes({words.begin(), words.begin() + 4096}));
  EXPECT_EQ(trace().report_codes().back(), 46);
  EXPECT_EQ(cksum_label(), first);

  // The next download shows the new program's checksum (the chip, now full, refuses it).
  run(app::MSG_START_DOWNLOAD);
  EXPECT_NE(cksum_label(), first);
  EXPECT_EQ(cksum_label(), label_text(expected_cksum(program_words(4, 4096), window_->program_image().info_block())));
}

// ---- Failures to send ----

TEST_F(TransferTest, DownloadWithoutEmulatorLogsTheSendErrorAndEnablesConnect) {
  start();
  choose_hex(P8K, 5);
  window_->window().send(app::MSG_START_DOWNLOAD);
  wait_idle();
  EXPECT_TRUE(log().ends_with(" 发送错误!\n\r\n")) << log();
  EXPECT_NE(log().find("VUV V0.008 Start"), std::string::npos) << "the history stays";
  // The connect button comes back; the burn button only with an emulator.
  EXPECT_TRUE(platform::inspect(window_->isp().controls()).enabled(res::IDC_CONNECT));
  EXPECT_FALSE(platform::inspect(window_->isp().controls()).enabled(res::IDC_BURN));
  EXPECT_TRUE(window_->transfers().write_thread());
}

// ---- The debugger's program write is answered once, however the download ends ----

struct DebuggerCase {
  const char* name;
  const char* scenario;
  bool file;                  // false: the emulation path is empty
  std::vector<std::string> boxes;  // message boxes shown
  const char* log_line;       // in the log once the write is answered; nullptr: none looked for
  uint8_t value;              // the outcome the acknowledgement carries: 0 verified, 1 no verification, 2 failed
  const char* silent_at = nullptr;  // the command the emulator never answers (hex): a time-out
};

class DebuggerDownload : public TransferTest, public ::testing::WithParamInterface<DebuggerCase> {};

TEST_P(DebuggerDownload, IsAnsweredOnce) {
  const DebuggerCase& c = GetParam();
  if (!c.file) write_file(path("ZUVEroz.ini"), "[VIDEvezi]\n");
  start_with_emulator(c.scenario);
  if (c.file) choose_hex(P8K, 6);
  std::vector<std::string> boxes;
  window_->message_box = [&](const std::string& text) { boxes.push_back(text); };
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));

  // The file's program, differing from the forgotten image, starts a download.
  window_->file_buffer().bytes.fill(0);
  const std::vector<uint16_t> words = program_words(6);
  debugger.send(DebuggerClient::header(6, 0, 0, 8192) + word_bytes({words.begin(), words.begin() + 4096}));
  if (c.silent_at) time_out_when([&] { return last_write() == c.silent_at; });
  EXPECT_EQ(debugger.receive(4), Bytes(1, char(c.value)) + Bytes(3, '\0'));
  wait_idle();
  EXPECT_EQ(debugger.rest(), "");
  EXPECT_EQ(boxes, c.boxes);
  if (c.log_line) {
    EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
  }
  if (!c.file) {
    EXPECT_EQ(trace().writes(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DebuggerDownload,
    ::testing::Values(
        DebuggerCase{"Verified", "", true, {}, "芯片IFEN校验正确 ! ", 0},
        DebuggerCase{"VerificationFailed", "[faults]\nblock.1 = 43\n", true, {"仿真器文件下载校验失败！"},
                     "芯片MAIN 校验错误! adr=", 2},
        DebuggerCase{"Refused", "[chip]\nmode = 4K\npositions = 0 1\n", true, {}, "芯片4K模式位置已经烧录过一次", 1},
        DebuggerCase{"WriteError", "[faults]\nblock.2 = 41\n", true, {}, "OTP 写入错误! ", 1},
        DebuggerCase{"Silent", "[faults]\ninfo = silent\n", true, {}, "等待仿真器应答超时: 烧录IFEN\n", 1, "1a00100010"},
        DebuggerCase{"Unplugged", "[faults]\nunplug_after_pieces = 3\n", true, {}, "发送错误!\n", 1},
        DebuggerCase{"EmptyPath", "", false, {"仿真文件没有设定！"}, nullptr, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, FailedVerificationIsAnsweredOnceWhateverTheReportPacing) {
  // The emulator's reports 18 ms apart bring the failed verification, now and then, between the
  // fail notice (which wakes the sender) and the receiver's value 2: the sender must still leave
  // the answer to the receiver. Many rounds, so that one of them lands there.
  start_with_emulator("[device]\nreport_time = 18\n[faults]\nblock.1 = 43\n");
  choose_hex(P8K, 11);
  int boxes = 0;
  window_->message_box = [&](const std::string&) { ++boxes; };
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  const std::vector<uint16_t> words = program_words(11);
  const Bytes write = DebuggerClient::header(6, 0, 0, 8192) + word_bytes({words.begin(), words.begin() + 4096});
  for (int round = 1; round <= 80; ++round) {
    debugger.send(write);
    ASSERT_EQ(debugger.receive(4), from_hex("02000000")) << "round " << round;
    wait_idle();
    ASSERT_EQ(boxes, round);
  }
}

// The answer goes out once the download counts as ended: a write the debugger sends the moment
// it reads the answer is taken, whatever the answer was, with the emulator taking a few
// milliseconds per report. The second write is on its way already but for its last byte, which
// goes with the answer: the window takes the whole write in its first step after the answer,
// however quickly the sender goes on (a write read in pieces would give it time).
struct AtOnceCase {
  const char* name;
  const char* scenario;
  uint8_t value;        // both writes' answer
  int initialisations;  // 0x18 commands: the second write of a verified program is kept, not burned
};

class WriteAtOnce : public TransferTest, public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(WriteAtOnce, AfterTheAnswerIsTaken) {
  const AtOnceCase& c = GetParam();
  start_with_emulator(std::string("[device]\nreport_time = 3\n") + c.scenario);
  choose_hex(P8K, 12);
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  const std::vector<uint16_t> words = program_words(12);
  const Bytes write = DebuggerClient::header(6, 0, 0, 8192) + word_bytes({words.begin(), words.begin() + 4096});
  const Bytes answer = Bytes(1, char(c.value)) + Bytes(3, '\0');
  debugger.send(write);
  wait_until([&] { return window_->transfers().busy(); });
  debugger.send(write.substr(0, write.size() - 1));
  EXPECT_EQ(debugger.receive_then_send(4, write.substr(write.size() - 1)), answer);
  EXPECT_EQ(debugger.receive(4), answer);
  wait_idle();
  EXPECT_EQ(count(log(), "正在传输，请等待当前传输结束!"), 0) << log();
  const std::vector<std::string> writes = trace().writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "18"), c.initialisations);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WriteAtOnce,
    ::testing::Values(AtOnceCase{"Verified", "", 0, 1},
                      AtOnceCase{"VerificationFailed", "[faults]\nblock.1 = 43\n", 2, 2},
                      AtOnceCase{"WriteError", "[faults]\nblock.2 = 41\n", 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Every refusal and failure ends the download with its lines and the buttons enabled ----

struct FailureCase {
  const char* name;
  const char* scenario;
  Place place;
  std::vector<const char*> lines;  // logged after the start, in this order
  const char* silent_at = nullptr;  // the command the emulator never answers (hex): a time-out
};

class DownloadFailures : public TransferTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailures, EndTheDownloadWithTheirLines) {
  const FailureCase& c = GetParam();
  start_with_emulator(c.scenario);
  choose_hex(c.place, 7);
  mark();
  window_->window().send(app::MSG_START_DOWNLOAD);
  if (c.silent_at) time_out_when([&] { return last_write() == c.silent_at; });
  wait_idle();

  expect_failed_end(c.lines, c.silent_at != nullptr);
  EXPECT_TRUE(download_buttons_enabled());
  // Every ending but a verified burn shows Fail, also one that no answer of the emulator's
  // explains (a time-out).
  wait_until([&] { return platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT) == res::IDI_FAIL; });
}

INSTANTIATE_TEST_SUITE_P(
    Emulator, DownloadFailures,
    ::testing::Values(
        FailureCase{"ChipAbsent", "[chip]\npresent = no\n", P8K, {"芯片初始化错误！"} },
        FailureCase{"ChipIn512Mode", "[chip]\nmode = 512\npositions = 0\n", P8K, {"芯片目前不支持512字节烧录模式！"} },
        FailureCase{"FourKFull", "[chip]\nmode = 4K\npositions = 0 1\n", P4K_1,
                    {"芯片4K模式位置已经烧录过一次，不能再次烧录！"} },
        FailureCase{"TwoKFull", "[chip]\nmode = 2K\npositions = 0 1 2 3\n", P2K_1,
                    {"芯片2K模式0位置已经烧录过一次，只能在1位置烧录！"} },
        FailureCase{"OneKFull", "[chip]\nmode = 1K\npositions = 0 1 2 3 4 5 6 7\n", P1K_1,
                    {"芯片1K模式位置已经烧录过一次，不能再次烧录！"} },
        FailureCase{"OneKPositionUsed", "[chip]\nmode = 1K\npositions = 0 1 2\n", P1K_2,
                    {"OTP 初始化OK! ", "芯片1K模式该位置已经烧录过一次，不能再次烧录！"} },
        FailureCase{"BlankChipNotPositionZero", "", P1K_1, {"OTP 初始化OK! ", "芯片是空片，OTP_KMODE请选0！"} },
        FailureCase{"ConfigurationDiffers", "[chip]\nmode = 4K\npositions = 0\n", P2K_1,
                    {"程序配置字信息与烧录芯片配置信息不一致，不能烧录！"} },
        FailureCase{"InitialiseError", "[faults]\notp_init = 39\n", P8K, {"OTP 初始化错误! "} },
        FailureCase{"ChecksumError", "[faults]\notp_init = 36\n", P8K, {"芯片校验和错误！"} },
        FailureCase{"BlockWriteError", "[faults]\nblock.2 = 41\n", P8K, {"芯片校验正确! ", "OTP 写入错误! "} },
        FailureCase{"BlockVerifyError", "[faults]\nblock.1 = 43\n", P8K,
                    {"OTP 写入成功! ", "芯片MAIN 校验错误! ", "芯片MAIN 校验错误! adr="} },
        FailureCase{"ChipBurnedElsewhere", "[chip]\nmode = 8K\npositions = 0\n", P8K, {"芯片MAIN 校验错误! adr="} },
        FailureCase{"InfoWriteError", "[faults]\ninfo = 45\n", P4K_0, {"OTP IFEN 写入错误! "} },
        FailureCase{"InfoVerifyError", "[faults]\ninfo = 47\n", P4K_0, {"OTP IFEN 写入成功! ", "芯片IFEN 校验错误! adr="} },
        FailureCase{"UndefinedStatus", "[faults]\ninfo = 48\n", P4K_0, {"USB信息返回错误! "} },
        FailureCase{"SilentAtInitialise", "[faults]\notp_init = silent\n", P8K, {"等待仿真器应答超时: OTP初始化\n"}, "18"},
        FailureCase{"SilentAtSecondBlock", "[faults]\nblock.2 = silent\n", P8K,
                    {"芯片校验正确! ", "等待仿真器应答超时: 烧录第2块\n"}, "1900100010"},
        FailureCase{"SilentAtInformationBlock", "[faults]\ninfo = silent\n", P4K_0,
                    {"芯片校验正确! ", "等待仿真器应答超时: 烧录IFEN\n"}, "1a00000010"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, UnplugDuringADownloadEndsItWithTheSendError) {
  start_with_emulator("[faults]\nunplug_after_pieces = 10\n");
  choose_hex(P8K, 8);
  run(app::MSG_START_DOWNLOAD);
  EXPECT_EQ(trace().pieces_taken(), 10u);
  EXPECT_NE(log().find(" 发送错误!\n\r\n"), std::string::npos) << log();
  // Before the first burn command: the chip was not written.
  EXPECT_EQ(log().find("芯片可能已部分写入"), std::string::npos) << log();
  EXPECT_EQ(platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT), res::IDI_FAIL);
  // The sender may end before the window has handled the removal; the buttons' final state
  // is the one after it.
  wait_until([&] { return contains(log(), "USB设备已关闭!"); });
  // Connect again, yes; burn, not until an emulator is there.
  EXPECT_TRUE(platform::inspect(window_->isp().controls()).enabled(res::IDC_CONNECT));
  EXPECT_FALSE(platform::inspect(window_->isp().controls()).enabled(res::IDC_BURN));
}

TEST_F(TransferTest, UnplugAfterTheFirstBurnCommandSaysTheChipMayBePartlyWritten) {
  start_with_emulator("[faults]\nunplug_after_pieces = 40\n");
  choose_hex(P8K, 9);
  run(app::MSG_START_DOWNLOAD);
  EXPECT_EQ(trace().writes().size(), 2u) << "0x18 and the first block's 0x19";
  EXPECT_NE(log().find("烧录在芯片写入开始后中断，芯片可能已部分写入!"), std::string::npos) << log();
  EXPECT_EQ(platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT), res::IDI_FAIL);
}

// ---- One transfer at a time; closing the window ----

TEST_F(TransferTest, SecondTransferIsRefusedWhileOneRuns) {
  // An emulator that never answers the initialise command, and a clock that stands still: only
  // closing the window ends the wait.
  start_with_emulator("[faults]\notp_init = silent\n");
  choose_hex(P8K, 9);
  window_->window().send(app::MSG_START_DOWNLOAD);
  ASSERT_TRUE(window_->transfers().busy());
  wait_until([&] { return last_write() == "18"; });
  const std::string label = cksum_label();

  write_file(path("firmware.bin"), firmware_bytes(3000, 1));
  const std::vector<uint8_t> image(window_->file_buffer().bytes.begin(), window_->file_buffer().bytes.end());
  mark();
  window_->choose_file(path("firmware.bin"));
  window_->window().send(app::MSG_START_FIRMWARE);
  window_->window().send(app::MSG_START_DOWNLOAD);
  EXPECT_EQ(count(since_mark(), "正在传输，请等待当前传输结束!"), 2) << since_mark();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), window_->file_buffer().bytes.begin()));  // the firmware was not read
  EXPECT_EQ(cksum_label(), label);

  // A debugger's program write that would download is answered at once.
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  window_->file_buffer().bytes.fill(0);
  debugger.send(DebuggerClient::header(6, 0, 0, 8192) + word_bytes(std::vector<uint16_t>(4096, 0x0456)));
  EXPECT_EQ(debugger.receive(4), from_hex("01000000"));  // no verification

  EXPECT_EQ(trace().writes(), std::vector<std::string>{"18"});
  EXPECT_TRUE(trace().pieces().empty());
  debugger.close();
  stop();  // must end the waiting sender
}

TEST_F(TransferTest, ClosingTheWindowStopsASenderInItsPause) {
  start_with_emulator("", paused(std::chrono::hours(1)));
  choose_hex(P8K, 10);
  window_->window().send(app::MSG_START_DOWNLOAD);
  wait_until([&] { return trace().pieces().size() == 1; });
  stop();
  EXPECT_EQ(trace().pieces().size(), 1u);
  EXPECT_EQ(trace().writes(), std::vector<std::string>{"18"});
}

}  // namespace
}  // namespace app_test
