// The window with the program image and the debugger listener: loading through the
// configuration tab, choosing a file, and clients on the listener's port.

#include "platform/profile.h"
#include "res/templates.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

// Configuration words 0x3FFF, 0x2000, 0x1F00: 1K mode, position 1 (LF line ends).
const std::string hex_1k_position_1 =
    ":0400000001280000D3\n"
    ":06400000FF3F0020001F3D\n"
    ":00000001FF\n";

TEST_F(WindowTest, ConfigurationTabLoadsAndDecodes) {
  start();
  write_file(path("prog.hex"), hex_1k_position_1);
  window_->choose_file(path("prog.hex"));
  select_tab(1);
  EXPECT_TRUE(platform::inspect(window_->fuse().controls()).visible()) << log();
  EXPECT_EQ(window_->fuse().controls().text(1025), "OTP_MODE:1K");
  EXPECT_EQ(window_->fuse().controls().text(1026), "OTP_KMOD:1");
  EXPECT_EQ(window_->fuse().controls().text(1037), "CRYSTAL: High Speed");
  EXPECT_EQ(window_->program_image().burn_offset(), 0x0400);
  EXPECT_NE(log().find("Open File:" + path("prog.hex") + "\n\r\n"), std::string::npos);
}

TEST_F(WindowTest, EmptyPathShowsMessageBox) {
  write_file(path("ZUVEroz.ini"), "[VIDEvezi]\n");
  start();
  std::vector<std::string> boxes;
  window_->message_box = [&](const std::string& text) { boxes.push_back(text); };
  EXPECT_EQ(window_->send_load(), 1);
  EXPECT_EQ(boxes, std::vector<std::string>{"仿真文件没有设定！"});
}

TEST_F(WindowTest, ChoosingAFileIsRememberedAndShown) {
  start();
  window_->choose_file(path("其他 文件.hex"));
  EXPECT_EQ(window_->dialog().text(res::IDC_FILE_PATH), path("其他 文件.hex"));
  EXPECT_EQ(platform::read_profile_string(path("ZUVEroz.ini"), "VIDEvezi", "FileOpenPath", ""), path("其他 文件.hex"));
}

TEST_F(WindowTest, DebuggerIdentify) {
  start();
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));
  debugger.send(DebuggerClient::header(1, 0, 0, 0));
  const Bytes answer = debugger.receive(132);
  ASSERT_EQ(answer.size(), 132u);
  EXPECT_EQ(answer.substr(0, 4), Bytes(4, '\0'));
  EXPECT_EQ(answer.substr(4, 5), "PIC16");
}

TEST_F(WindowTest, HttpRequestIsClosed) {
  start();
  DebuggerClient client(loop());
  ASSERT_TRUE(client.connect(window_->listen_port()));
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Served until the window closes the connection (or an answer comes, which would be wrong).
  EXPECT_EQ(client.receive(1), "");
  EXPECT_TRUE(client.closed_by_window());
}

}  // namespace
}  // namespace app_test
