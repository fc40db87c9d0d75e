// On the real toolkit offscreen, where nobody closes a box: the window's message boxes are
// logged and never block the link. (What the window burns and when is tested on the test event
// loop: tests/app.)

#include <QApplication>
#include <QTimer>

#include "app/window_messages.h"
#include "transfer_fixture.h"

namespace gui_transfer {
namespace {

// The IDE's program write: the first 4,096 words of the seed's program.
QByteArray program_write(uint32_t seed) {
  const std::vector<uint16_t> words = program_words(seed);
  return DebuggerClient::header(6, 0, 0, 8192) + word_bytes({words.begin(), words.begin() + 4096});
}

// ---- Message boxes nobody can close ----

TEST_F(TransferTest, HeadlessMessageBoxesAreLoggedAndNeverBlockTheLink) {
  start_with_emulator("[faults]\nblock.1 = 43\n", FAST, Widgets::Qt);
  window_->dialog().set_visible(true);
  choose_hex(P8K, 70);
  // Offscreen nobody closes a box: one left open is found here and closed, so that the test ends.
  bool box_left_open = false;
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      box_left_open = true;
      box->close();
    }
  });
  watchdog.start(3000);
  DebuggerClient debugger;
  ASSERT_TRUE(debugger.connect(window_->listen_port()));

  // A failed verification: the acknowledgement, then the box's text in the log.
  debugger.send(program_write(70));
  EXPECT_EQ(debugger.receive(4, 10000, 300), QByteArray::fromHex("02000000"));
  ASSERT_TRUE(wait_idle());
  EXPECT_NE(log().find(" 仿真器文件下载校验失败！\r\n"), std::string::npos) << log();
  // The link still relays: the emulator answers, no time-out.
  mark();
  debugger.send(DebuggerClient::header(8, 0, 0, 0));
  EXPECT_EQ(debugger.receive(16, 3000).size(), 16);
  EXPECT_EQ(since_mark().find("timerout"), std::string::npos) << since_mark();

  // Without an emulation file the program write is answered, with the box's text logged.
  window_->choose_file("");
  window_->file_buffer().bytes.fill(0);
  mark();
  debugger.send(program_write(71));
  EXPECT_EQ(debugger.receive(4, 3000, 300), QByteArray::fromHex("01000000"));
  EXPECT_NE(since_mark().find(" 仿真文件没有设定！\r\n"), std::string::npos) << since_mark();
  EXPECT_FALSE(box_left_open);
}

}  // namespace
}  // namespace gui_transfer
