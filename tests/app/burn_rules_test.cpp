// What the window burns and when, seen in the virtual emulator's trace: the debugger's program
// write burns only the program it wrote and skips the download only when the emulator holds
// it; the burn button asks first and names what it burns; closing mid-transfer keeps the chip
// whole; the chip's positions seen, kept per emulator for the run.

#include <algorithm>
#include <memory>

#include "res/templates.h"
#include "image/image_buffer.h"
#include "app/window_messages.h"
#include "model/usb_device.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

using Seen = DIREDAROvo::ChipSeen;
using SeenMap = std::map<DIREDAROvo::ChipPlace, Seen>;

// The IDE's program write: the first 4,096 words of the seed's program.
Bytes program_write(uint32_t seed) {
  const std::vector<uint16_t> words = program_words(seed);
  return DebuggerClient::header(6, 0, 0, 8192) + word_bytes({words.begin(), words.begin() + 4096});
}

const std::vector<std::string> P8K_BURN = {"18", "1900000010", "1900100010", "1a00100010"};

int count_of(const std::vector<std::string>& writes, const std::string& command) {
  return int(std::count(writes.begin(), writes.end(), command));
}

// ---- The debugger's program write burns only the program it wrote ----

struct WrittenCase {
  const char* name;
  uint32_t written;       // the debugger's program (the file holds program 20)
  bool file_rebuilt;      // the file is rewritten with program 22 after it was loaded
  bool burns;
};

class DebuggerWrite : public TransferTest, public ::testing::WithParamInterface<WrittenCase> {};

TEST_P(DebuggerWrite, BurnsOnlyTheProgramItWrote) {
  const WrittenCase& c = GetParam();
  start_with_emulator("");
  choose_hex(P8K, 20);
  ASSERT_EQ(window_->send_load(), 0);
  if (c.file_rebuilt) write_file(path("prog.hex"), hex_text(program_words(22), P8K.config));
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  mark();
  debugger.send(program_write(c.written));
  // Answered once, either way: 0 verified, 1 nothing burned.
  EXPECT_EQ(debugger.receive(4), Bytes(1, char(c.burns ? 0 : 1)) + Bytes(3, '\0'));
  wait_idle();

  const std::string refused = "调试器写入的程序与仿真文件 " + path("prog.hex") + " 不一致，未烧录!";
  if (c.burns) {
    EXPECT_EQ(trace().writes(), P8K_BURN);
    const std::vector<uint16_t> words = program_words(c.written);
    EXPECT_EQ(trace().piece_bytes(0, 64), word_bytes(words));
  } else {
    EXPECT_TRUE(trace().writes().empty()) << "nothing, not even the initialise command";
  }
  EXPECT_EQ(count(since_mark(), refused), c.burns ? 0 : 1) << since_mark();
  // The result box says what the log says, whichever front end asked.
  EXPECT_EQ(platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT), c.burns ? res::IDI_PASS : res::IDI_FAIL);
  if (!c.burns) {
    EXPECT_EQ(window_->isp().reason(), "调试器写入的程序与仿真文件 prog.hex 不一致，未烧录!");
  }
  EXPECT_TRUE(questions.empty()) << "the IDE's own request is not asked about";
}

INSTANTIATE_TEST_SUITE_P(
    Files, DebuggerWrite,
    ::testing::Values(WrittenCase{"TheFileIsTheWrittenProgram", 20, false, true},
                      WrittenCase{"TheFileIsAnotherProgram", 21, false, false},
                      WrittenCase{"TheFileWasRebuiltSinceItWasLoaded", 20, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A write equal to the loaded file skips the download only when the emulator holds it ----

enum class Before { LoadOnly, VerifiedBurn, FailedBurn, VerifiedThenReconnected, VerifiedThenFirmwareMode, VerifiedThenDebuggerLeft };

struct HeldCase {
  const char* name;
  const char* scenario;
  Before before;
  bool downloads;
  char answer;  // the acknowledgement's status: 0 kept or verified, 1 no verification, 2 failed
};

class WriteOfTheLoadedFile : public TransferTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(WriteOfTheLoadedFile, DownloadsUnlessTheEmulatorHoldsIt) {
  const HeldCase& c = GetParam();
  start_with_emulator(c.scenario);
  choose_hex(P8K, 30);
  if (c.before == Before::LoadOnly) {
    ASSERT_EQ(window_->send_load(), 0);
  } else {
    run(app::MSG_START_DOWNLOAD);
  }
  if (c.before == Before::VerifiedThenReconnected) {
    window_->toggle_virtual_emulator();
    wait_until([&] { return !window_->link_state().link_active; });
    mark();
    window_->toggle_virtual_emulator();
    wait_until([&] { return contains(since_mark(), "芯片初始化成功！"); });
    // The emulator's program memory is unknown again; the chip's burned position is not.
    EXPECT_EQ(window_->chip_seen(), (SeenMap{{{8192, 0}, Seen::Burned}})) << log();
  }
  if (c.before == Before::VerifiedThenFirmwareMode) window_->window().send(app::MSG_ENTER_BOOTLOADER);
  if (c.before == Before::VerifiedThenDebuggerLeft) {
    // It leaves without run or halt; the emulator still holds what was verified.
    DebuggerClient gone(loop());
    ASSERT_TRUE(gone.connect(window_->listen_port()));
    wait_until([this] { return window_->debug_server()->connection_count() == 1; });
    gone.close();
    wait_until([this] { return window_->debug_server()->connection_count() == 0; });
  }

  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  const size_t before = trace().writes().size();
  debugger.send(program_write(30));
  EXPECT_EQ(debugger.receive(4), Bytes(1, c.answer) + Bytes(3, '\0'));
  wait_idle();
  EXPECT_EQ(debugger.rest(), "") << "answered once";

  const std::vector<std::string> all = trace().writes();
  const std::vector<std::string> after(all.begin() + std::min(before, all.size()), all.end());
  if (c.downloads) {
    EXPECT_EQ(count_of(after, "18"), 1) << log();
    EXPECT_EQ(count_of(after, "16"), 0);
  } else if (c.answer == 0) {
    EXPECT_EQ(after, std::vector<std::string>{"16"}) << "kept: no burn command";
  } else {
    EXPECT_EQ(after, std::vector<std::string>{}) << "refused: nothing sent";
  }
  if (c.before == Before::VerifiedThenFirmwareMode) {
    EXPECT_EQ(window_->last_burn().refusal, programming::Refusal::in_bootloader) << log();
  }
  if (c.before == Before::VerifiedThenReconnected) {
    EXPECT_EQ(window_->last_burn().refusal, programming::Refusal::position_used) << log();
    EXPECT_TRUE(contains(log(), "不烧录: 本次运行已见芯片8K模式位置0已烧录(")) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, WriteOfTheLoadedFile,
    ::testing::Values(HeldCase{"OnlyLoaded", "", Before::LoadOnly, true, 0},
                      HeldCase{"VerifiedByALastBurn", "", Before::VerifiedBurn, false, 0},
                      HeldCase{"LastBurnFailedVerification", "[faults]\nblock.1 = 43\n", Before::FailedBurn, true, 2},
                      HeldCase{"EmulatorReconnectedSince", "", Before::VerifiedThenReconnected, false, 1},
                      HeldCase{"VerifiedThenADebuggerLeft", "", Before::VerifiedThenDebuggerLeft, false, 0},
                      // The emulator left the program for its bootloader, which answers no
                      // burn: the write is refused before anything is sent.
                      HeldCase{"FirmwareModeEnteredSince", "", Before::VerifiedThenFirmwareMode, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The burn button asks first, naming what it burns ----

// Yes, no, or nobody to ask (no display): the window's own confirmation.
enum class Answer { Yes, No, Nobody };

struct ButtonCase {
  const char* name;
  Answer answer;
};

class BurnButton : public TransferTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(BurnButton, AsksBeforeTheFirstWordAndNamesFileModePositionAndChecksum) {
  const ButtonCase& c = GetParam();
  start_with_emulator("[chip]\nmode = 4K\npositions = 0\n");
  choose_hex(P4K_1, 40);
  size_t writes_when_asked = 99;
  window_->confirm = [&](const std::string& question) {
    questions.push_back(question);
    writes_when_asked = trace().writes().size();
    return c.answer == Answer::Nobody ? own_confirm_(question) : c.answer == Answer::Yes;
  };
  ASSERT_TRUE(platform::inspect(window_->isp().controls()).shown(res::IDC_BURN));
  ASSERT_TRUE(platform::inspect(window_->isp().controls()).enabled(res::IDC_BURN));
  mark();
  click(window_->isp().controls(), res::IDC_BURN);
  wait_idle();

  ASSERT_EQ(questions.size(), 1u);
  const std::string& question = questions[0];
  EXPECT_TRUE(contains(question, path("prog.hex"))) << question;
  EXPECT_TRUE(contains(question, "模式: 4K  位置: 1")) << question;
  EXPECT_TRUE(contains(question, cksum_label())) << question;
  EXPECT_EQ(writes_when_asked, 0u);
  if (c.answer == Answer::Nobody) {
    EXPECT_NE(since_mark().find("无人确认(无显示或窗口隐藏)，未执行: 烧录不可撤销"), std::string::npos) << since_mark();
  }
  if (c.answer == Answer::Yes) {
    EXPECT_EQ(trace().writes(), (std::vector<std::string>{"18", "1900080010", "1a00080010"}));
    EXPECT_NE(since_mark().find(" 烧录完成: 4K模式 位置1, 总用时"), std::string::npos) << since_mark();
  } else {
    EXPECT_TRUE(trace().writes().empty());
    EXPECT_NE(since_mark().find(" 烧录已取消，芯片未写入\r\n"), std::string::npos) << since_mark();
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, BurnButton,
                         ::testing::Values(ButtonCase{"Yes", Answer::Yes}, ButtonCase{"No", Answer::No},
                                           ButtonCase{"NobodyToAsk", Answer::Nobody}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 4K file with one program word past its 4,096: the question names that word; yes burns the
// first 4,096 words alone, no refuses with Fail and the reason, and nothing is sent.
class WordsBeyondTheMode : public TransferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WordsBeyondTheMode, AreAskedAboutNamingTheFirstOne) {
  const bool yes = GetParam();
  start_with_emulator("");
  const std::vector<uint16_t> words = program_words(43, 4096);
  std::string text = hex_text(words, P4K_0.config);
  text.insert(text.rfind(":00000001FF"), test_support::hex_record_of_words(0x1234, {0x0008}));
  write_file(path("prog.hex"), text);
  window_->choose_file(path("prog.hex"));
  window_->confirm = [&](const std::string& question) {
    questions.push_back(question);
    return yes;
  };
  mark();
  click(window_->isp().controls(), res::IDC_BURN);
  wait_idle();

  ASSERT_GE(questions.size(), 1u);
  EXPECT_TRUE(contains(questions[0], "4K模式只烧录前4096个字(0x0000-0x0FFF)，0x1234 以上的程序字不会烧录")) << questions[0];
  EXPECT_TRUE(contains(questions[0], path("prog.hex"))) << questions[0];
  if (yes) {
    EXPECT_EQ(questions.size(), 2u) << "then the burn's own question";
    EXPECT_EQ(trace().writes(), (std::vector<std::string>{"18", "1900000010", "1a00000010"}));
    EXPECT_EQ(trace().piece_bytes(0, 32), word_bytes(words));
    EXPECT_EQ(platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT), res::IDI_PASS);
  } else {
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_TRUE(trace().writes().empty());
    EXPECT_EQ(window_->last_burn().refusal, programming::Refusal::words_beyond_otp_size);
    EXPECT_EQ(platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT), res::IDI_FAIL);
    EXPECT_NE(since_mark().find("0x1234 以上的程序字不会烧录"), std::string::npos) << since_mark();
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, WordsBeyondTheMode, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Yes" : "No"); });

// The status strip tells a file the burn rule refuses from one it burns, before anyone presses
// Burn: a file assembled for where it lands (code from 0x1000 for 4K position 1) sends only
// erased words. Words past the mode are asked about at the burn, so such a file still shows.
TEST_F(TransferTest, TheStatusStripShowsAFileWithNothingToBurnAsUnburnable) {
  start_with_emulator("");
  std::vector<uint16_t> placed(0x1000, 0x3FFF);
  const std::vector<uint16_t> code = program_words(44, 4096);
  placed.insert(placed.end(), code.begin(), code.end());
  const struct {
    const char* name;
    std::string hex;
    const char* status;
  } cases[] = {
      {"4K position 0", hex_text(code, P4K_0.config), "文件: 4K模式 位置0"},
      {"code only past the words sent", hex_text(placed, P4K_1.config), "文件: 不能烧录"},
      {"words past the mode", hex_text(program_words(45, 8192), P4K_0.config), "文件: 4K模式 位置0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("prog.hex"), c.hex);
    window_->choose_file(path("prog.hex"));
    ASSERT_EQ(window_->send_load(), 0) << since_mark();
    EXPECT_TRUE(contains(window_->dialog().text(res::IDC_STATUS), c.status)) << window_->dialog().text(res::IDC_STATUS);
  }
}

// ---- Closing the window mid-transfer ----

// A stop signal (SIGTERM from vuv-dap, Ctrl+C, a closed terminal) asks what a confirmed close
// box asks, without the question.
enum class How { Esc, CloseBox, ExitCommand, Signal, SignalTwice };
enum class Stage { BeforeTheFirstBlock, Burning };

struct CloseCase {
  const char* name;
  How how;
  Answer answer;
  Stage stage;
  bool closes;
  const char* line;            // logged after the attempt
  const char* end = nullptr;   // logged by the time the window has closed: how the burn ended
  platform::StopSignal signal = platform::TERMINATE;
  int exit_status = 0;
};

constexpr const char* STOPPED_UNWRITTEN = "烧录开始前已停止，芯片未写入";
constexpr const char* BURN_DONE = " 烧录完成: 8K模式 位置0, 总用时";

class CloseMidTransfer : public TransferTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseMidTransfer, LeavesNoHalfBurnedChip) {
  const CloseCase& c = GetParam();
  if (c.stage == Stage::Burning) {
    // The burn waits at its first pause between pieces until the test moves the clock: the
    // close lands in the middle of the burn.
    start_with_emulator("", WINDOWS_OWN);
  } else {
    start_with_emulator("[faults]\notp_init = silent\n");
  }
  window_->dialog().set_visible(true);
  choose_hex(P8K, 50);
  window_->window().send(app::MSG_START_DOWNLOAD);
  ASSERT_TRUE(window_->transfers().busy());
  const char* first = c.stage == Stage::Burning ? "1900000010" : "18";
  run_through_pauses([&] { return count_of(trace().writes(), first) == 1; });

  // The question now is the one about closing.
  answer_ = c.answer == Answer::Yes;
  if (c.answer == Answer::Nobody) window_->confirm = [&](const std::string& q) { questions.push_back(q); return own_confirm_(q); };
  mark();
  const size_t asked = questions.size();
  switch (c.how) {
    case How::Esc: headless(window_->dialog()).request_close(platform::DialogEvents::CloseCause::Escape); break;
    case How::CloseBox: headless(window_->dialog()).request_close(platform::DialogEvents::CloseCause::CloseBox); break;
    case How::ExitCommand: headless(window_->dialog()).choose(res::ID_EXIT); break;
    case How::Signal: window_->on_stop_signal(c.signal); break;
    case How::SignalTwice:
      window_->on_stop_signal(c.signal);
      window_->on_stop_signal(c.signal);
      break;
  }
  EXPECT_NE(since_mark().find(c.line), std::string::npos) << since_mark();
  if (c.closes) {
    // Closed once the transfer has ended (the window's transfers are gone then), when its
    // timer next looks.
    run_through_pauses([&] { return !platform::inspect(window_->dialog()).visible() || !window_->transfers().busy(); });
    loop().advance(100ms);
    EXPECT_FALSE(platform::inspect(window_->dialog()).visible());
    EXPECT_NE(log_file_text().find(c.end), std::string::npos) << log_file_text();
  } else {
    wait_idle();
    EXPECT_TRUE(platform::inspect(window_->dialog()).visible());
  }
  const bool asks = c.how == How::CloseBox || c.how == How::ExitCommand;
  EXPECT_EQ(questions.size() - asked, asks ? 1u : 0u);
  EXPECT_EQ(window_->exit_status(), c.exit_status);

  if (c.stage == Stage::Burning) {
    EXPECT_EQ(trace().writes(), P8K_BURN) << "the burn runs to its end";
    EXPECT_EQ(trace().report_codes().back(), 46);
  } else {
    EXPECT_EQ(trace().writes(), std::vector<std::string>{"18"}) << "nothing burned";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CloseMidTransfer,
    ::testing::Values(
        CloseCase{"EscIsIgnored", How::Esc, Answer::Yes, Stage::Burning, false, "正在传输，请等待当前传输结束!"},
        CloseCase{"CloseBoxNotConfirmed", How::CloseBox, Answer::No, Stage::Burning, false, "正在传输，窗口未关闭!"},
        CloseCase{"CloseBoxWithNobodyToAsk", How::CloseBox, Answer::Nobody, Stage::Burning, false,
                  "正在传输，窗口未关闭!"},
        CloseCase{"CloseBoxBeforeTheFirstBlockStopsAtOnce", How::CloseBox, Answer::Yes, Stage::BeforeTheFirstBlock,
                  true, "当前传输将在安全处结束，结束后关闭窗口", STOPPED_UNWRITTEN},
        CloseCase{"ExitWhileBurningClosesAfterTheBurn", How::ExitCommand, Answer::Yes, Stage::Burning, true,
                  "当前传输将在安全处结束，结束后关闭窗口", BURN_DONE},
        // Nobody is asked: with nobody to answer the close box keeps the window, a signal does not.
        CloseCase{"SigtermBeforeTheFirstBlockStopsAtOnce", How::Signal, Answer::Nobody, Stage::BeforeTheFirstBlock,
                  true, "收到SIGTERM，VUV将退出", STOPPED_UNWRITTEN, platform::TERMINATE, 143},
        CloseCase{"SigintWhileBurningClosesAfterTheBurn", How::Signal, Answer::Nobody, Stage::Burning, true,
                  "当前传输将在安全处结束，结束后关闭窗口", BURN_DONE, platform::INTERRUPT, 130},
        CloseCase{"SecondSighupWhileBurningCutsNothingOff", How::SignalTwice, Answer::Nobody, Stage::Burning, true,
                  "收到SIGHUP: 当前传输仍在完成中，未中断", BURN_DONE, platform::HANGUP, 129}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop signal with no transfer running ends the window at once; one that comes while a box
// of the window's is open (the box's loop runs the signal's call) waits for the box, and the
// burn that the box's answer starts is stopped before its first burn command.
class StopSignal : public TransferTest {};

TEST_F(StopSignal, EndsAnIdleWindowAtOnce) {
  start_with_emulator("");
  window_->dialog().set_visible(true);
  mark();
  window_->on_stop_signal(platform::HANGUP);
  loop().advance(100ms);
  EXPECT_FALSE(platform::inspect(window_->dialog()).visible());
  EXPECT_NE(log_file_text().find("收到SIGHUP，VUV将退出"), std::string::npos) << log_file_text();
  EXPECT_EQ(window_->exit_status(), 129);
}

TEST_F(StopSignal, InABoxEndsTheWindowOnceTheBoxHasClosed) {
  start_with_emulator("", WINDOWS_OWN);
  window_->dialog().set_visible(true);
  choose_hex(P8K, 50);
  window_->confirm = own_confirm_;
  headless(window_->dialog()).someone_to_ask = true;
  bool shown_through_the_box = false;
  headless(window_->dialog()).answer_yes_no = [&](std::string_view) {
    window_->on_stop_signal(platform::TERMINATE);
    loop().advance(100ms);
    shown_through_the_box = platform::inspect(window_->dialog()).visible();
    return true;
  };
  click(window_->isp().controls(), res::IDC_BURN);
  EXPECT_TRUE(shown_through_the_box);
  run_through_pauses([&] { return !window_->transfers().busy(); });
  loop().advance(100ms);
  EXPECT_FALSE(platform::inspect(window_->dialog()).visible());
  EXPECT_NE(log_file_text().find("收到SIGTERM，对话框关闭后VUV退出"), std::string::npos) << log_file_text();
  EXPECT_NE(log_file_text().find(STOPPED_UNWRITTEN), std::string::npos) << log_file_text();
  EXPECT_FALSE(burned());
  EXPECT_EQ(window_->exit_status(), 143);
}

// The close box's question open mid-burn when the signal comes: whatever the answer, the burn
// is finished and the window closes after it.
TEST_F(StopSignal, WhileTheCloseQuestionIsOpenClosesAfterTheBurnWhateverTheAnswer) {
  start_with_emulator("", WINDOWS_OWN);
  window_->dialog().set_visible(true);
  choose_hex(P8K, 50);
  window_->window().send(app::MSG_START_DOWNLOAD);
  run_through_pauses([&] { return count_of(trace().writes(), "1900000010") == 1; });
  window_->confirm = own_confirm_;
  headless(window_->dialog()).someone_to_ask = true;
  headless(window_->dialog()).answer_yes_no = [&](std::string_view) {
    window_->on_stop_signal(platform::TERMINATE);
    return false;
  };
  headless(window_->dialog()).request_close(platform::DialogEvents::CloseCause::CloseBox);
  run_through_pauses([&] { return !window_->transfers().busy(); });
  loop().advance(100ms);
  EXPECT_FALSE(platform::inspect(window_->dialog()).visible());
  EXPECT_EQ(log_file_text().find("正在传输，窗口未关闭!"), std::string::npos) << log_file_text();
  EXPECT_NE(log_file_text().find(BURN_DONE), std::string::npos) << log_file_text();
  EXPECT_EQ(trace().writes(), P8K_BURN);
  EXPECT_EQ(window_->exit_status(), 143);
}

// ---- The chip's positions as this connection has seen them ----

struct SeenCase {
  const char* name;
  const char* scenario;
  Place place;
  SeenMap seen;
  const char* line;
};

class ChipSeenCases : public TransferTest, public ::testing::WithParamInterface<SeenCase> {};

TEST_P(ChipSeenCases, FollowTheEmulatorsAnswers) {
  const SeenCase& c = GetParam();
  start_with_emulator(c.scenario);
  window_->message_box = [](const std::string&) {};
  choose_hex(c.place, 60);
  run(app::MSG_START_DOWNLOAD);
  EXPECT_EQ(window_->chip_seen(), c.seen);
  EXPECT_NE(log().find(c.line), std::string::npos) << log();
  // A second burn into a position seen burned, used or failed would mix two programs in the
  // chip: it is refused before the question, and nothing more is sent.
  // A retry of the very program whose verification failed is asked about, naming what is known.
  const std::vector<std::string> writes = trace().writes();
  mark();
  window_->window().send(app::MSG_START_DOWNLOAD);
  wait_idle();
  if (c.seen.begin()->second == Seen::VerifyFailed) {
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_TRUE(contains(questions[1], c.line)) << questions[1];
    return;
  }
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(trace().writes(), writes);
  EXPECT_NE(since_mark().find("不烧录: 本次连接已见芯片"), std::string::npos) << since_mark();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ChipSeenCases,
    ::testing::Values(
        SeenCase{"VerifiedBurn", "[chip]\nmode = 4K\npositions = 0\n", P4K_1, {{{4096, 1}, Seen::Burned}},
                 "本次连接所见芯片状态: 4K模式 位置1已烧录"},
        SeenCase{"EveryPositionUsed", "[chip]\nmode = 4K\npositions = 0 1\n", P4K_1,
                 {{{4096, 0}, Seen::Used}, {{4096, 1}, Seen::Used}},
                 "本次连接所见芯片状态: 4K模式 位置0已被占用(仿真器拒绝), 位置1已被占用(仿真器拒绝)"},
        SeenCase{"PositionUsed", "[chip]\nmode = 1K\npositions = 0 1 2\n", P1K_2, {{{1024, 2}, Seen::Used}},
                 "本次连接所见芯片状态: 1K模式 位置2已被占用(仿真器拒绝)"},
        SeenCase{"VerificationFailed", "[faults]\nblock.1 = 43\n", P8K, {{{8192, 0}, Seen::VerifyFailed}},
                 "本次连接所见芯片状态: 8K模式 位置0烧录校验失败"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the run has seen of each emulator's chip ----

// The window's own emulator (local) and a second one (emuB) with a chip of its own.
class TwoEmulators : public TransferTest {
protected:
  ~TwoEmulators() override { second_.reset(); }
  void plug_second() {
    std::string error;
    second_ = emu::PluggedEmulator::plug(window_->shared_virtual_bus(), "", path("emuB.jsonl"), &error, "emuB");
    ASSERT_TRUE(second_) << error;
    wait_until([&] { return menu_index("emuB") >= 0; });
  }
  int menu_index(const std::string& name) {
    for (const platform::MenuEntry& entry : headless(window_->dialog()).menu()) {
      if (std::string(entry.text) != "选择仿真器") continue;
      for (size_t i = 0; i < entry.items.size(); ++i)
        if (entry.items[i].text == name) return int(i);
    }
    return -1;
  }
  // Chooses the emulator from the menu and waits until its connection's answers are logged.
  void use(const std::string& name) {
    const int item = menu_index(name);
    ASSERT_GE(item, 0) << name;
    mark();
    window_->on_command(res::ID_EMULATOR_FIRST + item);
    wait_until([&] { return contains(since_mark(), "芯片初始化成功！"); });
    ASSERT_EQ(window_->link_state().link_active, true);
  }
  // Burns the place again with the same file: refused as seen, before the question, nothing sent.
  void expect_refused_as_seen(const char* line) {
    const std::vector<std::string> writes = trace().writes();
    const size_t asked = questions.size();
    mark();
    window_->window().send(app::MSG_START_DOWNLOAD);
    wait_idle();
    EXPECT_EQ(window_->last_burn().refusal, programming::Refusal::position_used) << since_mark();
    EXPECT_TRUE(contains(since_mark(), line)) << since_mark();
    EXPECT_EQ(questions.size(), asked);
    EXPECT_EQ(trace().writes(), writes);
  }

  std::unique_ptr<emu::PluggedEmulator> second_;
};

TEST_F(TwoEmulators, AChipsMemorySurvivesASwitchToAnotherEmulatorAndBackAndAReconnect) {
  start_with_emulator("");
  plug_second();
  choose_hex(P4K_0, 70);
  run(app::MSG_START_DOWNLOAD);
  ASSERT_EQ(window_->chip_seen(), (SeenMap{{{4096, 0}, Seen::Burned}})) << log();

  use("emuB");
  EXPECT_TRUE(window_->chip_seen().empty()) << "emuB's chip is another chip";
  use("local");
  EXPECT_EQ(window_->chip_seen(), (SeenMap{{{4096, 0}, Seen::Burned}}));
  expect_refused_as_seen("不烧录: 本次运行已见芯片4K模式位置0已烧录(12:00:00，此前的连接)");

  // The next position may burn: the question says what is known of which emulator's chip, and
  // since when (the test loop's time of day).
  choose_hex(P4K_1, 71);
  run(app::MSG_START_DOWNLOAD);
  ASSERT_FALSE(questions.empty());
  EXPECT_TRUE(contains(questions.back(), "\n本次运行所见芯片状态: 4K模式 位置0已烧录 (仿真器local，自12:00:00起)"))
      << questions.back();
  EXPECT_EQ(window_->chip_seen(), (SeenMap{{{4096, 0}, Seen::Burned}, {{4096, 1}, Seen::Burned}})) << log();

  window_->toggle_virtual_emulator();
  wait_until([&] { return !window_->link_state().link_active; });
  mark();
  window_->toggle_virtual_emulator();
  wait_until([&] { return contains(since_mark(), "芯片初始化成功！"); });
  if (window_->device_link().in_use_name() != "local") use("local");
  expect_refused_as_seen("不烧录: 本次运行已见芯片4K模式位置1已烧录(12:00:00，此前的连接)");
}

}  // namespace
}  // namespace app_test
