// The window with the program image and the debugger listener: loading through the
// configuration tab, choosing a file, and real TCP clients.

#include <QElapsedTimer>
#include <QTcpSocket>

#include <fstream>

#include "res/templates.h"
#include "platform/profile.h"
#include "window_fixture.h"

namespace {

// Runs the window against hex files written to the fixture's folder and against TCP clients
// connected to its own listener. The file tests choose a path and then check the decoded labels,
// the log, the settings file or the message box. The network tests read the port from the window
// and wait with wait_serving_events(), because client and listener live in the same process and
// both need their events handled.
void write_file(const QString& path, const std::string& text) { std::ofstream(path.toStdString(), std::ios::binary) << text; }

// Configuration words 0x3FFF, 0x2000, 0x1F00: 1K mode, position 1.
const std::string hex_1k_position_1 =
    ":0400000001280000D3\n"
    ":06400000FF3F0020001F3D\n"
    ":00000001FF\n";

TEST_F(WindowTest, ConfigurationTabLoadsAndDecodes) {
  start();
  write_file(path("prog.hex"), hex_1k_position_1);
  window_->choose_file(spath("prog.hex"));
  // Nothing calls send_load() here: selecting the tab is what loads and decodes the chosen file.
  select_tab(1);
  EXPECT_TRUE(window_->fuse().controls().visible()) << log();
  EXPECT_EQ(window_->fuse().controls().text(1025), "OTP_MODE:1K");
  EXPECT_EQ(window_->fuse().controls().text(1026), "OTP_KMOD:1");
  EXPECT_EQ(window_->fuse().controls().text(1037), "CRYSTAL: High Speed");
  // Position 1 in 1K mode starts one block of 0x0400 words above zero.
  EXPECT_EQ(window_->program_image().burn_offset(), 0x0400);
  EXPECT_NE(log().find("Open File:" + spath("prog.hex") + "\n\r\n"), std::string::npos);
}

TEST_F(WindowTest, EmptyPathShowsMessageBox) {
  // The settings file has its section but no path in it, and must be written before start() reads
  // it.
  write_file(path("ZUVEroz.ini"), "[VIDEvezi]\n");
  start();
  std::vector<std::string> boxes;
  // Collects the texts in place of a real box, which would wait for a click. Comparing the whole
  // list also proves that just one box came up.
  window_->message_box = [&](const std::string& text) { boxes.push_back(text); };
  EXPECT_EQ(window_->send_load(), 1);
  EXPECT_EQ(boxes, std::vector<std::string>{"仿真文件没有设定！"});
}

TEST_F(WindowTest, ChoosingAFileIsRememberedAndShown) {
  start();
  // This file is never created: choosing only records the path, in the edit and in the settings
  // file.
  window_->choose_file(spath("其他 文件.hex"));
  EXPECT_EQ(window_->dialog().text(res::IDC_FILE_PATH), spath("其他 文件.hex"));
  EXPECT_EQ(platform::read_profile_string(spath("ZUVEroz.ini"), "VIDEvezi", "FileOpenPath", ""), spath("其他 文件.hex"));
}

// Sends a request and gathers the answer until the expected size is reached or 3 seconds have
// passed. A silent peer gives a short or empty result, and extra bytes already received are kept,
// so callers must check the size.
QByteArray exchange(QTcpSocket& socket, const QByteArray& request, int expected) {
  socket.write(request);
  QByteArray answer;
  QElapsedTimer timer;
  timer.start();
  while (answer.size() < expected && timer.elapsed() < 3000) {
    // Waits in slices of 50 ms so that the total time is looked at again between them.
    platform::wait_serving_events([&] { return socket.bytesAvailable() > 0; }, 50);
    answer += socket.readAll();
  }
  return answer;
}

TEST_F(WindowTest, DebuggerIdentifyOverTcp) {
  start();
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, window_->listen_port());
  ASSERT_TRUE(platform::wait_serving_events([&] { return client.state() == QAbstractSocket::ConnectedState; }, 3000));
  // The request is 12 bytes long, with 1 in the first and zero in the others.
  QByteArray identify(12, '\0');
  identify[0] = 1;
  const QByteArray answer = exchange(client, identify, 132);
  ASSERT_EQ(answer.size(), 132);
  // The answer's 132 bytes begin with four zero bytes, and the name follows at offset 4.
  EXPECT_EQ(answer.left(4), QByteArray(4, '\0'));
  EXPECT_EQ(answer.mid(4, 5), QByteArray("PIC16"));
}

TEST_F(WindowTest, HttpRequestIsClosed) {
  start();
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, window_->listen_port());
  ASSERT_TRUE(platform::wait_serving_events([&] { return client.state() == QAbstractSocket::ConnectedState; }, 3000));
  client.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The listener must hang up by itself within 3 seconds, and it must do so without sending a
  // single byte.
  EXPECT_TRUE(platform::wait_serving_events([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 3000));
  EXPECT_EQ(client.readAll(), QByteArray());
}

}  // namespace
