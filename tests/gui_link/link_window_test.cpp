// The emulator link through the real window with the in-process virtual emulator: start-up,
// plugging in and pulling out, other devices, a refused configuration, and the menu's search.

#include <QFile>

#include <fstream>
#include <functional>

#include "res/templates.h"
#include "link_window_fixture.h"
#include "app/window_messages.h"
#include "usb/virtual_bus.h"

namespace gui_link {
namespace {

// With nothing plugged in, start-up stops after the count: the log holds exactly two messages, and
// a connect attempt would add more and fail the comparison.
TEST_F(LinkWindowTest, StartUpWithoutEmulatorCountsNoneAndDoesNotConnect) {
  start();
  EXPECT_EQ(messages(), (Messages{START_MESSAGE, "共找到0个设备!"}));
  EXPECT_FALSE(link_active());
  EXPECT_FALSE(receiver_alive());
  EXPECT_EQ(connect_text(), CONNECT_TEXT);
  EXPECT_FALSE(state_enabled());
}

TEST_F(LinkWindowTest, StartUpWithEmulatorConnectsAtOnce) {
  StartOptions options;
  options.virtual_emulator = true;
  start(options);
  EXPECT_EQ(messages(), concat({START_MESSAGE, "共找到1个设备!"}, CONNECT_LINES));
  expect_connected();
  // The receiver serves the emulator's answers to the connect command through the window.
  ASSERT_TRUE(wait_receiver_lines());
  // The messages are read again because the receiver adds its lines after the connect lines
  // compared above. Two start-up messages and the four of CONNECT_LINES fill indexes 0 to 5, so
  // the receiver's two are 6 and 7. The last is matched by its beginning only.
  const Messages all = messages();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6], "固件版本正确!\n");
  EXPECT_EQ(all[7].rfind("芯片初始化成功！", 0), 0u) << all[7];
}

TEST_F(LinkWindowTest, PluggingInWhileDisconnectedConnects) {
  const std::vector<std::pair<const char*, std::function<void(DIREDAROvo&)>>> ways = {
      {"toggle", [](DIREDAROvo& w) { w.toggle_virtual_emulator(); }},
      {"menu Device", [](DIREDAROvo& w) { w.on_command(res::ID_DEVICE); }},
  };
  for (const auto& [name, plug] : ways) {
    SCOPED_TRACE(name);
    // start() builds the new host before the old one is released, so without this the second way
    // would open its window while the first still ran. On the first pass there is no host and it
    // does nothing.
    stop();
    start();
    mark();
    plug(*window_);
    ASSERT_TRUE(wait_for("USB设备已打开!"));
    // Only the first six messages are compared, two for the arrival and four for connecting, since
    // the receiver may already have added its own lines during the wait.
    EXPECT_EQ(first_since_mark(6), concat({"USB设备被插入!", "共找到1个设备!"}, CONNECT_LINES));
    expect_connected();
    EXPECT_TRUE(wait_receiver_lines());
  }
}

// A device that accepts each report and does nothing with it, so that the bus has something to
// carry that is not an emulator.
class OtherDevice : public usb::VirtualDevice {
public:
  bool on_output_report(const usb::Report&) override { return true; }
};

TEST_F(LinkWindowTest, AnotherHidDeviceComesAndGoesWithoutTouchingTheLink) {
  StartOptions options;
  options.virtual_emulator = true;
  start(options);
  ASSERT_TRUE(wait_receiver_lines());

  mark();
  window_->virtual_bus().plug("keyboard", std::make_shared<OtherDevice>(), 0x046D, 0xC31C);
  ASSERT_TRUE(wait_for("compare faild"));
  window_->virtual_bus().unplug("keyboard");
  // Waiting for the text again would succeed at once on the arrival's line, so the number of
  // messages is awaited: one for plugging in, one for pulling out.
  ASSERT_TRUE(platform::wait_serving_events([&] { return since_mark().size() >= 2; }, WAIT_MS));
  // Nothing else arrives late: give the hot-plug source a few polls.
  platform::wait_serving_events([] { return false; }, 300);
  EXPECT_EQ(since_mark(), (Messages{"compare faild", "compare faild"}));
  expect_connected();
}

TEST_F(LinkWindowTest, UnplugOfTheEmulatorInUseClosesAfterTheReceiverHasEnded) {
  StartOptions options;
  options.virtual_emulator = true;
  start(options);
  ASSERT_TRUE(wait_receiver_lines());

  mark();
  // The same command that plugs the emulator in when it is absent pulls it out here, as the next
  // check confirms.
  window_->on_command(res::ID_DEVICE);
  ASSERT_FALSE(window_->virtual_emulator_plugged());
  ASSERT_TRUE(wait_for("USB设备已关闭!"));
  // The handler ran as one call, so the receiver's end was seen before its last line.
  EXPECT_FALSE(receiver_alive());
  EXPECT_EQ(since_mark(), REMOVAL_LINES);
  expect_disconnected();

  // The button then finds nothing to open.
  mark();
  click(window_->isp().controls(), res::IDC_CONNECT);
  EXPECT_EQ(since_mark(), (Messages{"共找到0个设备!", "请插入USB设备!\n"}));
  expect_disconnected();
}

// Counts the trace lines that hold the operation, at most one per line. The closing quote keeps a
// longer name from matching, and a trace that can't be opened counts as 0.
size_t trace_ops(const std::string& trace, const std::string& op) {
  std::ifstream in(trace);
  size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("\"op\":\"" + op + "\"") != std::string::npos) ++count;
  return count;
}

TEST_F(LinkWindowTest, AfterAFailedConfigurationTheNextPressDoesNotOpenAgain) {
  QFile scenario(path("uart.ini"));
  ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
  scenario.write("[faults]\nfail_uart = yes\n");
  // Closed before the window starts, so that the buffered text is in the file when the scenario is
  // read.
  scenario.close();
  StartOptions options;
  options.virtual_emulator = true;
  options.scenario = spath("uart.ini");
  options.emu_trace = spath("trace.jsonl");
  start(options);
  EXPECT_EQ(messages(), (Messages{START_MESSAGE, "共找到1个设备!", "共找到1个设备!", "打开设备成功!", "设备打开错误!\n"}));
  EXPECT_FALSE(link_active());
  EXPECT_EQ(connect_text(), CONNECT_TEXT);
  EXPECT_FALSE(state_enabled());

  mark();
  click(window_->isp().controls(), res::IDC_CONNECT);
  EXPECT_EQ(since_mark(), (Messages{"共找到1个设备!", "设备打开错误!\n"}));
  EXPECT_FALSE(link_active());
  EXPECT_FALSE(receiver_alive());
  // Start-up opened the device and failed to configure it; the press configured it again on the
  // same open device. That makes one OPEN and two UART_CONFIG in the whole trace.
  EXPECT_EQ(trace_ops(options.emu_trace, "OPEN"), 1u);
  EXPECT_EQ(trace_ops(options.emu_trace, "UART_CONFIG"), 2u);
}

TEST_F(LinkWindowTest, SearchDeviceConnectsOnlyWhenAnEmulatorIsThereAndNoneIsConnected) {
  start();
  mark();
  window_->on_command(res::ID_SEARCH_DEVICE);
  EXPECT_EQ(since_mark(), (Messages{"共找到0个设备!"}));
  EXPECT_FALSE(link_active());

  // Present but disconnected by the button.
  window_->toggle_virtual_emulator();
  ASSERT_TRUE(wait_for("USB设备已打开!"));
  ASSERT_TRUE(wait_receiver_lines());
  click(window_->isp().controls(), res::IDC_CONNECT);
  ASSERT_FALSE(link_active());

  mark();
  window_->on_command(res::ID_SEARCH_DEVICE);
  EXPECT_EQ(since_mark(), concat({"共找到1个设备!"}, CONNECT_LINES));
  expect_connected();
  ASSERT_TRUE(wait_receiver_lines());

  // Connected: a search only counts, it does not toggle the link off.
  mark();
  window_->on_command(res::ID_SEARCH_DEVICE);
  EXPECT_EQ(since_mark(), (Messages{"共找到1个设备!"}));
  expect_connected();
}

}  // namespace
}  // namespace gui_link
