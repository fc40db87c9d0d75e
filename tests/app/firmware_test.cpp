// The firmware update through the window, seen in the virtual emulator's trace: blocks of
// 0x800 bytes with their checksums, the closing command, refusals before anything is sent,
// the sender's own copy of the file, and every failure of the bootloader.

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>

#include "deadline.h"
#include "res/templates.h"
#include "image/cksum.h"
#include "image/image_buffer.h"
#include "app/window_messages.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

uint16_t cksum_of(const Bytes& bytes) {
  return image::cksum(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0xFFFF);
}

class FirmwareTest : public TransferTest {
protected:
  // Puts the emulator into its bootloader and chooses a firmware file of `length` bytes.
  Bytes prepare(size_t length, uint32_t seed) {
    mark();
    click(window_->boot().controls(), res::IDC_ENABLE_FIRMWARE);
    EXPECT_NE(since_mark().find(" 固件下载模式进入成功!\n\r\n"), std::string::npos) << since_mark();
    const Bytes file = firmware_bytes(length, seed);
    write_file(path("firmware.bin"), file);
    window_->choose_file(path("firmware.bin"));
    return file;
  }
  // The question that offers to leave the bootloader gets `leave`; every other the test's answer_.
  void answer_leaving(bool leave) {
    window_->confirm = [this, leave](const std::string& question) {
      questions.push_back(question);
      return is_leave_question(question) ? leave : answer_;
    };
  }
  static bool is_leave_question(const std::string& question) { return contains(question, "离开固件下载模式并运行"); }
  int leave_questions() const { return int(std::count_if(questions.begin(), questions.end(), is_leave_question)); }
  // A burn at the window of a program that fits, refused at once or burned.
  void burn_a_program() {
    choose_hex(P8K, 40);
    window_->window().send(app::MSG_START_DOWNLOAD);
  }
  static constexpr const char* STILL_THERE = "仿真器local仍在固件下载模式(Bootloader)中，离开该模式前不能烧录程序\n";
  static constexpr const char* BURN_REFUSED = "不烧录: 仿真器local在固件下载模式(Bootloader)中，不会应答烧录命令";
};

// ---- Blocks, checksums and the closing command ----

struct SizeCase {
  const char* name;
  size_t length;
  std::vector<int> blocks;  // F of each command 5
  int close_length;         // the length command 6 carries
  bool accepted;            // the bootloader accepts the transfer
};

class FirmwareSizes : public FirmwareTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(FirmwareSizes, GoOutInBlocksOf0x800WithTheFillAndTheClosingCommand) {
  const SizeCase& c = GetParam();
  start_with_emulator("");
  const std::string label = cksum_label();
  const Bytes file = prepare(c.length, 1);
  mark();
  click(window_->boot().controls(), res::IDC_START_FIRMWARE);
  wait_idle();

  // Every block is 0x800 bytes: the last carries 0xFF after the end of the file.
  Bytes sent = file;
  sent.append(c.blocks.size() * 0x800 - file.size(), char(0xFF));
  const std::vector<nlohmann::json> pieces = trace().pieces();
  ASSERT_EQ(pieces.size(), c.blocks.size() * 8);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].value("offset", -1), int(i % 8 * 256)) << i;
    EXPECT_EQ(pieces[i].value("length", -1), 256) << i;
  }
  EXPECT_EQ(trace().piece_bytes(0, pieces.size()), sent);

  const std::vector<nlohmann::json> programs = trace().iaps(5);
  ASSERT_EQ(programs.size(), c.blocks.size());
  for (size_t b = 0; b < programs.size(); ++b) {
    EXPECT_EQ(programs[b].value("w1", -1), c.blocks[b]);
    EXPECT_EQ(programs[b].value("w2", -1), 0x800);
    EXPECT_EQ(programs[b].value("w3", -1), cksum_of(sent.substr(b * 0x800, 0x800)));
  }
  const std::vector<nlohmann::json> close = trace().iaps(6);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].value("w1", -1), 0);
  EXPECT_EQ(close[0].value("w2", -1), c.close_length);
  EXPECT_EQ(close[0].value("w3", -1), cksum_of(file));

  const std::string text = since_mark();
  EXPECT_EQ(count(text, "FLASH编程成功! "), int(c.blocks.size()) + (c.accepted ? 1 : 0)) << text;
  EXPECT_EQ(count(text, "跳转至主程序\n"), c.accepted ? 1 : 0) << text;
  EXPECT_EQ(trace().iaps(7).size(), c.accepted ? 1u : 0u);
  if (c.accepted) {
    EXPECT_EQ(progress(), 100);
  }
  EXPECT_TRUE(firmware_buttons_enabled());
  EXPECT_EQ(cksum_label(), label);
  // The erase was confirmed first, naming the file and its size.
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_TRUE(contains(questions[0], path("firmware.bin") + " (" + std::to_string(c.length) + "字节)")) << questions[0];
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FirmwareSizes,
    ::testing::Values(SizeCase{"Bytes5000", 5000, {0x0000, 0x0800, 0x1000}, 0x1388, true},
                      SizeCase{"Bytes4096", 0x1000, {0x0000, 0x0800}, 0x1000, true},
                      // 65,536 taken to 16 bits is 0: the bootloader reads it with all 32 pages.
                      SizeCase{"Bytes65536", 65536,
                               [] {
                                 std::vector<int> f;
                                 for (int a = 0; a < 0x10000; a += 0x800) f.push_back(a);
                                 return f;
                               }(),
                               0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refused before anything is sent ----

struct RefusalCase {
  const char* name;
  Bytes file;
  bool enter_bootloader;
  bool answer;       // to the erase question
  const char* line;
};

class FirmwareRefusals : public FirmwareTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FirmwareRefusals, SendNothingAndSayWhy) {
  const RefusalCase& c = GetParam();
  start_with_emulator("");
  if (c.enter_bootloader) prepare(0, 1);
  write_file(path("firmware.bin"), c.file);
  window_->choose_file(path("firmware.bin"));
  answer_ = c.answer;
  answer_leaving(false);
  mark();
  click(window_->boot().controls(), res::IDC_START_FIRMWARE);
  EXPECT_FALSE(window_->transfers().busy());
  EXPECT_NE(since_mark().find(c.line), std::string::npos) << since_mark();
  // An emulator put into its bootloader stays there, which is said, and leaving is offered.
  EXPECT_EQ(count(since_mark(), STILL_THERE), c.enter_bootloader ? 1 : 0) << since_mark();
  EXPECT_EQ(leave_questions(), c.enter_bootloader ? 1 : 0);
  EXPECT_EQ(window_->in_bootloader(), c.enter_bootloader);
  EXPECT_EQ(since_mark().find("FLASH擦除错误"), std::string::npos) << since_mark();
  EXPECT_TRUE(trace().pieces().empty());
  EXPECT_TRUE(trace().iaps(5).empty() && trace().iaps(6).empty() && trace().iaps(7).empty());
  EXPECT_TRUE(firmware_buttons_enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FirmwareRefusals,
    ::testing::Values(
        RefusalCase{"EmptyFile", Bytes(), true, true, " 固件文件为空，不能下载!\n"},
        RefusalCase{"IntelHexProgram", hex_text(program_words(1), P8K.config), true, true,
                    " 是HEX程序文件，不是固件(.bin)，不能下载!\n"},
        RefusalCase{"BootloaderNotEntered", firmware_bytes(5000, 5), false, true,
                    " 仿真器未进入固件下载模式，请先点击使能固件更新按钮!\n"},
        RefusalCase{"EraseNotConfirmed", firmware_bytes(5000, 5), true, false, " 固件更新已取消，仿真器FLASH未擦除\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A refused start leaves the emulator in its bootloader, which no burn waits for ----

struct StayCase {
  const char* name;
  size_t length;      // of the file chosen (65,537: too large)
  bool hex;           // a HEX program instead
  bool erase_answer;  // to the erase question (a file that passes)
  bool leave;         // to the offer to leave the bootloader
};

class FirmwareStay : public FirmwareTest, public ::testing::WithParamInterface<StayCase> {};

// Left, the emulator runs its firmware and the next burn goes through; kept there, the next burn
// is refused at once (the bootloader would never answer its initialise command) and leaving is
// offered again.
TEST_P(FirmwareStay, IsSaidAndLeavingIsOffered) {
  const StayCase& c = GetParam();
  start_with_emulator("");
  prepare(c.length, 8);
  if (c.hex) write_file(path("firmware.bin"), hex_text(program_words(1), P8K.config));
  answer_ = c.erase_answer;
  answer_leaving(c.leave);
  mark();
  click(window_->boot().controls(), res::IDC_START_FIRMWARE);
  EXPECT_NE(since_mark().find(STILL_THERE), std::string::npos) << since_mark();
  EXPECT_EQ(leave_questions(), 1);
  EXPECT_TRUE(trace().iaps(5).empty() && trace().iaps(6).empty());
  ASSERT_EQ(trace().iaps(7).size(), c.leave ? 1u : 0u);
  EXPECT_EQ(count(since_mark(), "仿真器已离开固件下载模式，运行现有的固件\n"), c.leave ? 1 : 0) << since_mark();
  EXPECT_EQ(window_->in_bootloader(), !c.leave);

  answer_ = true;  // the burn's own question
  mark();
  burn_a_program();
  if (c.leave) {
    wait_idle();
    EXPECT_TRUE(window_->last_burn().outcome && window_->last_burn().outcome->burned()) << since_mark();
    return;
  }
  EXPECT_FALSE(window_->transfers().busy()) << "refused at once";
  EXPECT_EQ(window_->last_burn().refusal, programming::Refusal::in_bootloader);
  EXPECT_NE(since_mark().find(BURN_REFUSED), std::string::npos) << since_mark();
  EXPECT_TRUE(trace().writes().empty()) << "not even the initialise command";
  EXPECT_EQ(leave_questions(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FirmwareStay,
    ::testing::Values(StayCase{"EmptyFileLeft", 0, false, true, true}, StayCase{"EmptyFileKept", 0, false, true, false},
                      StayCase{"TooLargeKept", 65537, false, true, false}, StayCase{"HexFileLeft", 0, true, true, true},
                      StayCase{"EraseNotConfirmedKept", 5000, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The emulator stays in its bootloader through a reconnect: a debugger's write is answered at
// once, nothing sent. Plugged in again it runs its application, whose answer to the connection
// ends what the window knew.
TEST_F(FirmwareTest, AReconnectKeepsTheBootloaderKnownUntilTheApplicationAnswers) {
  start_with_emulator("");
  prepare(0, 9);
  answer_leaving(false);
  click(window_->boot().controls(), res::IDC_START_FIRMWARE);
  ASSERT_TRUE(window_->in_bootloader());

  click(window_->isp().controls(), res::IDC_CONNECT);
  ASSERT_FALSE(window_->link_state().link_active);
  mark();
  click(window_->isp().controls(), res::IDC_CONNECT);
  ASSERT_TRUE(window_->link_state().link_active) << since_mark();
  wait_until([&] { return contains(since_mark(), "固件版本"); });  // the bootloader's only answer
  EXPECT_TRUE(window_->in_bootloader());

  choose_hex(P8K, 41);
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  const std::vector<uint16_t> words = program_words(41);
  mark();
  debugger.send(DebuggerClient::header(6, 0, 0, 8192) + word_bytes({words.begin(), words.begin() + 4096}));
  EXPECT_EQ(debugger.rest(), from_hex("01000000")) << "answered at once, the clock standing still";
  EXPECT_NE(since_mark().find(BURN_REFUSED), std::string::npos) << since_mark();
  EXPECT_TRUE(trace().writes().empty());

  window_->toggle_virtual_emulator();
  wait_until([&] { return !window_->link_state().link_active; });
  mark();
  window_->toggle_virtual_emulator();
  wait_until([&] { return contains(since_mark(), "芯片初始化成功！"); });
  EXPECT_FALSE(window_->in_bootloader());
}

// After an update VUV asks the new firmware its version at once, as a connection does, and the
// log says whether it is the one expected: no reconnect needed to learn of a wrong one.
TEST_F(FirmwareTest, TheUpdatedFirmwaresVersionIsReadAtOnce) {
  struct Case {
    const char* scenario;
    const char* says;
  } cases[] = {
      {"[device]\nupdated_firmware = 1234 5678\n", "固件版本错误, 请下载"},
      {"", "固件版本正确!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    start_with_emulator(c.scenario);
    prepare(0x900, 2);
    mark();
    const size_t asked = trace().iaps(8).size();
    click(window_->boot().controls(), res::IDC_START_FIRMWARE);
    wait_idle();
    {
      test_support::Deadline deadline(std::chrono::seconds(10), "the version read after the update");
      wait_until([&] { return contains(since_mark(), "固件版本"); });
    }
    const std::string text = since_mark();
    EXPECT_LT(text.find("跳转至主程序"), text.find(c.says)) << text;
    EXPECT_EQ(trace().iaps(8).size(), asked + 1) << "asked once more, by the update";
    stop();
  }
}

TEST_F(FirmwareTest, StartWithoutEmulatorStillReadsTheFile) {
  start();
  const std::string label = cksum_label();
  const Bytes file = firmware_bytes(5000, 2);
  write_file(path("firmware.bin"), file);
  window_->choose_file(path("firmware.bin"));
  mark();
  window_->window().send(app::MSG_START_FIRMWARE);
  EXPECT_FALSE(window_->transfers().busy());
  const std::string text = since_mark();
  const size_t opened = text.find("文件打开成功!\r\n");
  ASSERT_NE(opened, std::string::npos) << text;
  EXPECT_NE(text.find(" 请使能烧录器连接!\r\n", opened), std::string::npos) << text;
  const auto& bytes = window_->file_buffer().bytes;
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(bytes.data()), file.size()), file);
  EXPECT_TRUE(std::all_of(bytes.begin() + file.size(), bytes.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(cksum_label(), label);

  mark();
  window_->window().send(app::MSG_ENTER_BOOTLOADER);
  EXPECT_TRUE(since_mark().ends_with(" 请使能烧录器连接\r\n")) << since_mark();
}

TEST_F(FirmwareTest, FileOverSixtyFourKibIsRefused) {
  start_with_emulator("");
  prepare(65537, 3);
  mark();
  window_->window().send(app::MSG_START_FIRMWARE);
  EXPECT_FALSE(window_->transfers().busy());
  EXPECT_NE(since_mark().find(" 固件文件超过65536字节，不能下载!\n"), std::string::npos) << since_mark();
  EXPECT_TRUE(trace().pieces().empty());
  EXPECT_TRUE(std::all_of(window_->file_buffer().bytes.begin(), window_->file_buffer().bytes.end(), [](uint8_t b) { return b == 0xFF; }));
}

// ---- Files that are no firmware file: refused with a line, never blocking, never read whole ----

struct HostileCase {
  const char* name;
  std::function<void(const std::string& file)> make;
  const char* line;  // nullptr: "File Open Fail" and the path
};

class FirmwareHostileFiles : public FirmwareTest, public ::testing::WithParamInterface<HostileCase> {};

// A pipe has no size to check beforehand and opening it waits for a writer; a device never
// ends: either would hang the window (and this test, were it opened or read).
TEST_P(FirmwareHostileFiles, AreRefusedWithoutBlocking) {
  const HostileCase& c = GetParam();
  start_with_emulator("");
  prepare(0, 7);
  const std::string file = path("hostile.bin");
  c.make(file);
  window_->choose_file(file);
  mark();
  window_->window().send(app::MSG_START_FIRMWARE);
  EXPECT_FALSE(window_->transfers().busy());
  const std::string line = c.line ? c.line : " File Open Fail " + file;
  EXPECT_NE(since_mark().find(line), std::string::npos) << since_mark();
  EXPECT_EQ(since_mark().find("文件打开成功!"), std::string::npos) << since_mark();
  EXPECT_TRUE(trace().pieces().empty());
  EXPECT_TRUE(std::all_of(window_->file_buffer().bytes.begin(), window_->file_buffer().bytes.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(firmware_buttons_enabled());
}

const HostileCase HOSTILE_FILES[] = {
#ifndef _WIN32
    HostileCase{"Fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, nullptr},
    HostileCase{"LinkToDevZero", [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); }, nullptr},
#endif
    HostileCase{"Folder", [](const std::string& f) { ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(f))); },
                nullptr},
    HostileCase{"FiveMebibytes", [](const std::string& f) { write_file(f, std::string(5u << 20, '\x5A')); },
                " 固件文件超过65536字节，不能下载!\n"},
};

INSTANTIATE_TEST_SUITE_P(Files, FirmwareHostileFiles, ::testing::ValuesIn(HOSTILE_FILES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The sender's own copy ----

TEST_F(FirmwareTest, LoadDuringTheUpdateChangesNothingItSends) {
  // The sender waits at its first pause between pieces until the test moves the clock: the
  // load below lands while the pieces go out.
  start_with_emulator("", paused(20ms));
  const Bytes file = prepare(0x3000, 4);
  window_->window().send(app::MSG_START_FIRMWARE);
  ASSERT_TRUE(window_->transfers().busy());
  // The configuration tab's load reads the firmware as a HEX file: it refills the image.
  EXPECT_EQ(window_->send_load(), 1);
  EXPECT_EQ(window_->file_buffer().bytes[0], 0xFF);
  wait_idle();

  EXPECT_EQ(trace().piece_bytes(0, 48), file);
  const std::vector<int> codes = trace().report_codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 13), codes.end()) << "the update closed";
  EXPECT_NE(log().find("跳转至主程序\n"), std::string::npos) << log();
}

// ---- Every failure of the bootloader ends the update with the buttons enabled ----

struct FailureCase {
  const char* name;
  const char* scenario;
  std::vector<const char*> lines;  // logged after the start, in this order
  // The bootloader command never answered (its code, how many were sent): a time-out.
  std::optional<std::pair<int, size_t>> silent_at;
};

class FirmwareFailures : public FirmwareTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FirmwareFailures, EndTheUpdateWithTheirLines) {
  const FailureCase& c = GetParam();
  start_with_emulator(c.scenario);
  prepare(5000, 5);
  mark();
  window_->window().send(app::MSG_START_FIRMWARE);
  if (c.silent_at) time_out_when([&] { return trace().iaps(c.silent_at->first).size() == c.silent_at->second; });
  wait_idle();

  expect_failed_end(c.lines, c.silent_at.has_value());
  EXPECT_TRUE(trace().iaps(7).empty());
  EXPECT_TRUE(firmware_buttons_enabled());

  // The emulator stays in its bootloader with its flash part rewritten: a start without a new
  // entry says so and offers no leaving, and a burn is refused at once.
  const size_t blocks = trace().iaps(5).size();
  mark();
  click(window_->boot().controls(), res::IDC_START_FIRMWARE);
  EXPECT_TRUE(contains(since_mark(), "上次固件更新未完成，其固件可能不完整")) << since_mark();
  EXPECT_EQ(leave_questions(), 0);
  EXPECT_EQ(trace().iaps(5).size(), blocks);
  mark();
  burn_a_program();
  EXPECT_FALSE(window_->transfers().busy());
  EXPECT_NE(since_mark().find(BURN_REFUSED), std::string::npos) << since_mark();
  EXPECT_TRUE(trace().writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bootloader, FirmwareFailures,
    ::testing::Values(
        FailureCase{"ProgramError", "[faults]\nboot_block.1 = 11\n", {"FLASH编程错误! "}},
        FailureCase{"VerifyError", "[faults]\nboot_block.2 = 12\n", {"FLASH编程成功! ", "FLASH校验错误! "}},
        FailureCase{"ChecksumError", "[faults]\nboot_close = 14\n", {"脱机烧录FLASH校验和错误! "}},
        FailureCase{"SilentAtBlock", "[faults]\nboot_block.1 = silent\n", {"等待仿真器应答超时: 固件第1块\n"}, std::pair<int, size_t>{5, 1}},
        FailureCase{"SilentAtClose", "[faults]\nboot_close = silent\n",
                    {"FLASH编程成功! ", "等待仿真器应答超时: 固件校验\n"}, std::pair<int, size_t>{6, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FirmwareTest, UnplugDuringTheUpdateEndsItWithTheSendError) {
  start_with_emulator("[faults]\nunplug_after_pieces = 5\n");
  prepare(5000, 6);
  run(app::MSG_START_FIRMWARE);
  EXPECT_EQ(trace().pieces_taken(), 5u);
  EXPECT_NE(log().find(" 发送错误!\n\r\n"), std::string::npos) << log();
  EXPECT_TRUE(firmware_buttons_enabled());
}

}  // namespace
}  // namespace app_test
