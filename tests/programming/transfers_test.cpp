#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "i18n/i18n.h"
#include "image/cksum.h"
#include "desktop/headless/test_event_loop.h"
#include "programming/transfers.h"

namespace {
using namespace programming;
using namespace usb;
using namespace std::chrono_literals;

// An emulator at the level of the sender's calls: records them and answers each command by
// setting op_state, as the report receiver would. The sender waits on its clock, which by default
// jumps to each wait's end: pauses are counted and a silent step times out at once, after 10 s
// on the clock.
struct FakeEmulator {
  FakeEmulator() { clock.jump_to_deadlines(true); }
  platform::ManualClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  uint8_t op_state = 0;
  std::vector<std::vector<uint8_t>> writes;            // QEN_WRITE commands
  std::vector<std::pair<uint16_t, size_t>> pieces;     // OTP_SEND offset, length
  std::vector<uint8_t> sent_bytes;
  std::vector<std::array<uint16_t, 4>> iaps;           // QEN_IAP code and words
  std::function<std::optional<uint8_t>(const std::vector<uint8_t>&)> answer_write = [](const auto&) {
    return std::optional<uint8_t>(OTP_OK);
  };
  std::function<std::optional<uint8_t>(uint8_t code)> answer_iap = [](uint8_t) { return std::optional<uint8_t>(FLASH_OK); };
  int fail_piece = -1;  // index of an OTP_SEND that fails

  void set(uint8_t value) {
    { std::lock_guard lock(mutex); op_state = value; }
    changed.notify_all();
  }
  // Wakes the sender's wait without an answer, as a refusal that sets no op_state does.
  void poke() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
  TransferUsb usb() {
    return {
        [this](const uint8_t* bytes, int count) {
          std::vector<uint8_t> cmd(bytes, bytes + count);
          { std::lock_guard lock(mutex); writes.push_back(cmd); }
          if (auto answer = answer_write(cmd)) set(*answer);
          return 0;
        },
        [this](uint16_t offset, const uint8_t* bytes, int length) {
          std::lock_guard lock(mutex);
          if (int(pieces.size()) == fail_piece) return 1;
          pieces.emplace_back(offset, size_t(length));
          sent_bytes.insert(sent_bytes.end(), bytes, bytes + length);
          return 0;
        },
        [this](uint8_t code, uint16_t a, uint16_t b, uint16_t c) {
          { std::lock_guard lock(mutex); iaps.push_back({code, a, b, c}); }
          if (auto answer = answer_iap(code)) set(*answer);
          return 0;
        },
    };
  }
  Handshake handshake() {
    return {
        [this](uint8_t v) { set(v); },
        [this](uint8_t waiting, platform::WaitClock::time_point deadline, const std::function<bool()>& ends) {
          std::unique_lock lock(mutex);
          while (op_state == waiting && !ends() && clock.now() < deadline) clock.wait_until(changed, lock, deadline);
          return op_state;
        },
        [] {},
        [] { return 0u; },
        [this] { poke(); },
    };
  }
};

struct FakeWindow {
  logging::TextLogPane log;
  std::atomic<int> enabled{0};
  std::atomic<int> completed{0};
  std::vector<int> progress;
  std::vector<int> replies;        // what the end answered the debugger
  std::vector<bool> busy_at_end;   // whether the transfer still ran as its end answered
  std::function<void()> on_progress;  // runs on the sender thread at each progress step
  Transfers* transfers = nullptr;
  TransferEvents window() {
    return {&log, [this](bool) { ++enabled; },
            [this](int p) {
              progress.push_back(p);
              if (on_progress) on_progress();
            },
            [this](const std::function<std::optional<int>()>& end) {
              const std::optional<int> answer = end();
              if (!answer) return;
              replies.push_back(*answer);
              if (transfers) busy_at_end.push_back(transfers->busy());
            },
            [this] { ++completed; }};
  }
};

// The window's own pauses and time-outs: 10 ms after each piece, 10 s for each answer.
constexpr Timing timing;

BurnJob job(uint16_t otp_size, uint16_t burn_offset) {
  BurnJob j;
  for (size_t w = 0; w < image::DOWNLOAD_WORDS; ++w) j.buffer.set_word(w, uint16_t(w & 0x3FFF));
  j.otp_size = otp_size;
  j.burn_offset = burn_offset;
  return j;
}

struct BlockCase {
  const char* name;
  uint16_t otp_size, burn_offset;
  std::vector<std::vector<uint8_t>> commands;
  const char* mode_position;  // as the burn's closing line names them
};

TEST(Download, BlocksCarryPositionAndLength) {
  const BlockCase cases[] = {
      {"8K", 8192, 0, {{0x18}, {0x19, 0x00, 0x00, 0x00, 0x10}, {0x19, 0x00, 0x10, 0x00, 0x10}, {0x1A, 0x00, 0x10, 0x00, 0x10}}, "8K模式 位置0"},
      {"4K position 1", 4096, 0x1000, {{0x18}, {0x19, 0x00, 0x08, 0x00, 0x10}, {0x1A, 0x00, 0x08, 0x00, 0x10}}, "4K模式 位置1"},
      {"2K position 2", 2048, 0x1000, {{0x18}, {0x19, 0x00, 0x08, 0x00, 0x08}, {0x1A, 0x00, 0x08, 0x00, 0x08}}, "2K模式 位置2"},
      {"1K position 3", 1024, 0x0C00, {{0x18}, {0x19, 0x00, 0x06, 0x00, 0x04}, {0x1A, 0x00, 0x06, 0x00, 0x04}}, "1K模式 位置3"},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmulator emu;
    FakeWindow win;
    Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
    BurnJob j = job(c.otp_size, c.burn_offset);
    const auto expected_program = std::vector<uint8_t>(j.buffer.bytes.begin(), j.buffer.bytes.begin() + 2 * c.otp_size);
    ASSERT_TRUE(transfers.start_download(std::move(j), win.window()));
    transfers.join();
    EXPECT_EQ(emu.writes, c.commands);
    // The program from word 0, cut at otp_size, then the first 64 bytes of the information block.
    ASSERT_EQ(emu.sent_bytes.size(), expected_program.size() + 64);
    EXPECT_TRUE(std::equal(expected_program.begin(), expected_program.end(), emu.sent_bytes.begin()));
    EXPECT_EQ(emu.pieces.back(), std::make_pair(uint16_t(0), size_t(64)));
    EXPECT_EQ(emu.pieces.size(), size_t(c.otp_size) * 2 / 256 + 1);
    EXPECT_EQ(win.progress.back(), 100);
    EXPECT_NE(win.log.text().find("下载完毕! 0ms\n"), std::string::npos);
    // The pause after each 256-byte piece, counted on the clock.
    const auto pauses = 10ms * (c.otp_size * 2 / 256);
    EXPECT_EQ(emu.clock.elapsed(), pauses);
    const std::string done = std::string("烧录完成: ") + c.mode_position + ", 总用时" + std::to_string(pauses.count()) + "ms";
    EXPECT_NE(win.log.text().find(done), std::string::npos) << win.log.text();
    EXPECT_EQ(win.completed, 1);
    EXPECT_EQ(win.enabled, 1);
    EXPECT_FALSE(transfers.write_thread());
  }
}

TEST(Download, SendFailureIsLoggedAfterTheHistory) {
  FakeEmulator emu;
  emu.fail_piece = 3;
  FakeWindow win;
  win.log.set_text("earlier lines\r\n");
  Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
  BurnJob j = job(8192, 0);
  j.requester = Requester::debugger;
  ASSERT_TRUE(transfers.start_download(std::move(j), win.window()));
  transfers.join();
  EXPECT_TRUE(win.log.text().starts_with("earlier lines\r\n")) << win.log.text();
  EXPECT_TRUE(win.log.text().ends_with(" 发送错误!\n\r\n")) << win.log.text();
  EXPECT_EQ(win.enabled, 1);
  EXPECT_EQ(win.replies, std::vector<int>{1}) << "the debugger's program write is answered";
  EXPECT_TRUE(transfers.write_thread());
}

TEST(Download, EndsWithoutVerification) {
  struct Case {
    const char* name;
    std::function<std::optional<uint8_t>(const std::vector<uint8_t>&)> answer;
    bool refuse;  // a failed result arrives that sets no op_state
    const char* log;
    std::chrono::milliseconds ends_at;  // on the clock: the pauses before the end, and a time-out
  };
  const Case cases[] = {
      {"emulator reports failure", [](const auto& c) { return std::optional<uint8_t>(c[0] == 0x18 ? OTP_FAILED : OTP_OK); }, false, "", 0ms},
      {"silent at initialise", [](const auto&) { return std::optional<uint8_t>(); }, false, "等待仿真器应答超时: OTP初始化\n", 10s},
      {"silent at second block", [](const auto& c) { return c[0] == 0x19 && c[2] == 0x10 ? std::optional<uint8_t>() : std::optional<uint8_t>(OTP_OK); }, false, "等待仿真器应答超时: 烧录第2块\n", 64 * 10ms + 10s},
      // Refused while the sender waits at initialise: it ends then, not at its time-out.
      {"refusal", [](const auto&) { return std::optional<uint8_t>(); }, true, "", 0ms},
      // Every word sent, the information block unanswered: the bar must not say 100 %.
      {"silent at the information block", [](const auto& c) { return c[0] == 0x1A ? std::optional<uint8_t>() : std::optional<uint8_t>(OTP_OK); }, false, "等待仿真器应答超时: 烧录IFEN\n", 64 * 10ms + 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmulator emu;
    emu.answer_write = c.answer;
    emu.clock.jump_to_deadlines(!c.refuse);
    FakeWindow win;
    Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
    BurnJob j = job(8192, 0);
    j.requester = Requester::debugger;
    ASSERT_TRUE(transfers.start_download(std::move(j), win.window()));
    if (c.refuse) {
      emu.clock.await_waiting(1);
      transfers.notice_failure();  // wakes the sender itself: the clock stands still
    }
    transfers.join();
    EXPECT_EQ(emu.clock.elapsed(), c.ends_at);
    EXPECT_EQ(win.enabled, 1);
    EXPECT_EQ(win.replies, std::vector<int>{1});
    if (*c.log) {
      EXPECT_NE(win.log.text().find(c.log), std::string::npos) << win.log.text();
    }
    EXPECT_EQ(win.log.text().find("下载完毕"), std::string::npos);
    EXPECT_EQ(std::count(win.progress.begin(), win.progress.end(), 100), 0) << "100 % only for a verified burn";
  }
}

// The answer time-out is the window's 10 s: a step answered just before it burns.
TEST(Download, AnAnswerJustBeforeTheTimeOutIsTaken) {
  FakeEmulator emu;
  emu.clock.jump_to_deadlines(false);
  emu.answer_write = [&](const auto& c) {
    if (c[0] == 0x18) return std::optional<uint8_t>();
    return std::optional<uint8_t>(OTP_OK);
  };
  FakeWindow win;
  Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
  ASSERT_TRUE(transfers.start_download(job(1024, 0), win.window()));
  emu.clock.await_waiting(1);
  emu.clock.advance(9999ms);
  emu.set(OTP_OK);
  emu.clock.jump_to_deadlines(true);  // the pauses that follow
  transfers.join();
  EXPECT_EQ(win.completed, 1) << win.log.text();
  EXPECT_EQ(win.log.text().find("超时"), std::string::npos) << win.log.text();
}

// As the receiver does for a failed verification: the status is held, then op_state falls to
// failed; the end answers with the status, not with the 1 of a download without one, and only
// once the transfer has ended.
TEST(Download, AHeldVerificationStatusIsTheAnswerAtTheEnd) {
  FakeEmulator emu;
  Transfers* transfers_ptr = nullptr;
  emu.answer_write = [&](const auto& c) {
    if (c[0] != 0x1A) return std::optional<uint8_t>(OTP_OK);
    transfers_ptr->hold_answer(2);
    return std::optional<uint8_t>(OTP_FAILED);
  };
  FakeWindow win;
  Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
  transfers_ptr = &transfers;
  win.transfers = &transfers;
  BurnJob j = job(1024, 0);
  j.requester = Requester::debugger;
  transfers.hold_answer(0);  // an earlier download's: cleared by the start
  ASSERT_TRUE(transfers.start_download(std::move(j), win.window()));
  transfers.join();
  EXPECT_EQ(win.replies, std::vector<int>{2});
  EXPECT_EQ(win.busy_at_end, std::vector<bool>{false});
  EXPECT_EQ(win.enabled, 1);
}

TEST(Transfers, OneAtATime) {
  FakeEmulator emu;
  emu.clock.jump_to_deadlines(false);  // the first stays waiting until stopped
  emu.answer_write = [](const auto&) { return std::optional<uint8_t>(); };  // keeps the first waiting
  FakeWindow win;
  Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
  ASSERT_TRUE(transfers.start_download(job(1024, 0), win.window()));
  EXPECT_FALSE(transfers.start_download(job(1024, 0), win.window()));
  EXPECT_FALSE(transfers.start_firmware({1, 2, 3}, win.window()));
  transfers.request_stop();
  emu.clock.jump_to_deadlines(true);  // its wait for the answer ends, and it sees the stop
  transfers.join();
  EXPECT_FALSE(transfers.busy());
  EXPECT_EQ(emu.clock.elapsed(), 0ms) << "stopped at its wait, not timed out";
}

// A stop (the window closing) ends a transfer at once only before its first irreversible
// command; after it the transfer runs to its end, so no position or flash is left half-written.
TEST(Transfers, StopEndsAtTheNextConsistentPoint) {
  struct Case {
    const char* name;
    bool firmware;
    bool after_commit;                 // the stop comes after the first burn / programming command
    size_t expected_commands;          // QEN_WRITE commands (download) or QEN_IAP calls (firmware)
    bool completes;
  };
  const Case cases[] = {
      {"download before its first block", false, false, 1, false},   // 0x18 only
      {"download after its first block", false, true, 4, true},      // 0x18, two blocks, 0x1A
      {"firmware before its first block", true, false, 0, false},
      {"firmware after its first block", true, true, 3 + 3, true},   // three blocks, 6, 7, 8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmulator emu;
    FakeWindow win;
    Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
    if (c.after_commit) {
      emu.answer_write = [&](const auto& cmd) {
        if (cmd[0] == 0x19) transfers.request_stop();
        return std::optional<uint8_t>(OTP_OK);
      };
      emu.answer_iap = [&](uint8_t code) {
        if (code == 5) transfers.request_stop();
        return std::optional<uint8_t>(FLASH_OK);
      };
    } else {
      win.on_progress = [&] { transfers.request_stop(); };
    }
    if (c.firmware) {
      ASSERT_TRUE(transfers.start_firmware(std::vector<uint8_t>(5000, 0x5A), win.window()));
    } else {
      ASSERT_TRUE(transfers.start_download(job(8192, 0), win.window()));
    }
    transfers.join();
    EXPECT_EQ(c.firmware ? emu.iaps.size() : emu.writes.size(), c.expected_commands);
    EXPECT_EQ(win.completed, c.completes ? 1 : 0);
    EXPECT_EQ(win.enabled, 1);
  }
}

struct FirmwareCase {
  size_t length;
  std::vector<uint16_t> block_addresses;
};

TEST(Firmware, BlocksOf0x800WithChecksums) {
  const FirmwareCase cases[] = {{5000, {0x0000, 0x0800, 0x1000}}, {0x1000, {0x0000, 0x0800}}, {0, {}}};
  for (const FirmwareCase& c : cases) {
    SCOPED_TRACE(c.length);
    FakeEmulator emu;
    FakeWindow win;
    Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
    std::vector<uint8_t> file(c.length);
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 7);
    ASSERT_TRUE(transfers.start_firmware(file, win.window()));
    transfers.join();

    ASSERT_EQ(emu.iaps.size(), c.block_addresses.size() + 3);
    std::vector<uint8_t> padded = file;
    padded.resize(c.block_addresses.size() * 0x800, 0xFF);
    for (size_t b = 0; b < c.block_addresses.size(); ++b) {
      const uint16_t crc = image::cksum(padded.data() + b * 0x800, 0x800, 0xFFFF);
      EXPECT_EQ(emu.iaps[b], (std::array<uint16_t, 4>{5, c.block_addresses[b], 0x800, crc}));
    }
    EXPECT_EQ(emu.sent_bytes, padded);
    EXPECT_EQ(emu.pieces.size(), c.block_addresses.size() * 8);
    const uint16_t file_crc = image::cksum(file.data(), file.size(), 0xFFFF);
    EXPECT_EQ(emu.iaps[c.block_addresses.size()], (std::array<uint16_t, 4>{6, 0, uint16_t(c.length), file_crc}));
    // Leaving, then the connection's question that the new firmware answers with its version.
    EXPECT_EQ(emu.iaps[emu.iaps.size() - 2], (std::array<uint16_t, 4>{7, 0, 0, 0}));
    EXPECT_EQ(emu.iaps.back(), (std::array<uint16_t, 4>{8, 0, 0, 0}));
    if (c.length == 5000) {
      EXPECT_EQ(win.progress.front(), int(256.0f / 6144 * 100));  // total is 6,144
      EXPECT_EQ(std::count(padded.begin() + 5000, padded.end(), 0xFF), 1144);
    }
    EXPECT_NE(win.log.text().find("跳转至主程序\n"), std::string::npos);
    EXPECT_EQ(win.enabled, 1);
  }
  EXPECT_EQ(image::cksum(nullptr, 0, 0xFFFF), 0xFFFF);
}

TEST(Firmware, FailuresEndTheUpdate) {
  struct Case {
    const char* name;
    std::function<std::optional<uint8_t>(uint8_t)> answer;
    std::function<int(uint8_t)> iap_result;
    const char* log_is;
  };
  const Case cases[] = {
      {"bootloader reports failure", [](uint8_t) { return std::optional<uint8_t>(FLASH_FAILED); }, nullptr, nullptr},
      {"command 5 not sent", nullptr, [](uint8_t code) { return code == 5 ? 1 : 0; }, "USB发送错误!\n"},
      {"silent bootloader", [](uint8_t) { return std::optional<uint8_t>(); }, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEmulator emu;
    if (c.answer) emu.answer_iap = c.answer;
    FakeWindow win;
    TransferUsb usb = emu.usb();
    if (c.iap_result) usb.qen_iap = [r = c.iap_result](uint8_t code, uint16_t, uint16_t, uint16_t) { return r(code); };
    Transfers transfers(usb, emu.handshake(), timing, emu.clock);
    ASSERT_TRUE(transfers.start_firmware(std::vector<uint8_t>(3000, 0x55), win.window()));
    transfers.join();
    EXPECT_EQ(win.enabled, 1);
    if (c.log_is) {
      EXPECT_TRUE(win.log.text().ends_with(std::string(" ") + c.log_is + "\r\n")) << win.log.text();
    }
    EXPECT_EQ(win.log.text().find("跳转至主程序"), std::string::npos);
    EXPECT_TRUE(transfers.write_thread());
  }
}

// In English the whole time-out line is English: a numbered step is looked up before its number
// goes in.
TEST(Transfers, ATimeOutLineInEnglishNamesItsStepInEnglish) {
  i18n::set_language(i18n::Language::English);
  for (bool firmware : {false, true}) {
    SCOPED_TRACE(firmware ? "firmware" : "download");
    FakeEmulator emu;
    emu.answer_iap = [](uint8_t) { return std::optional<uint8_t>(); };
    emu.answer_write = [](const auto& c) {
      return c[0] == 0x19 && c[2] == 0x10 ? std::optional<uint8_t>() : std::optional<uint8_t>(OTP_OK);
    };
    FakeWindow win;
    Transfers transfers(emu.usb(), emu.handshake(), timing, emu.clock);
    ASSERT_TRUE(firmware ? transfers.start_firmware(std::vector<uint8_t>(3000, 0x55), win.window())
                         : transfers.start_download(job(8192, 0), win.window()));
    transfers.join();
    const std::string line = firmware ? "Timed out waiting for the emulator: firmware block 1\n"
                                      : "Timed out waiting for the emulator: burning block 2\n";
    EXPECT_NE(win.log.text().find(line), std::string::npos) << win.log.text();
  }
  i18n::set_language(i18n::Language::Chinese);
}

}  // namespace
