// The emulator link through the window with the in-process virtual emulator: start-up, plugging
// in and pulling out, other devices, a refused configuration, and the menu's search.

#include <functional>
#include <utility>
#include <vector>

#include "link_fixture.h"
#include "transfer_fixture.h"
#include "usb/virtual_bus.h"

namespace app_test {
namespace {

TEST_F(LinkTest, StartUpWithoutEmulatorCountsNoneAndDoesNotConnect) {
  start();
  EXPECT_EQ(messages(), (Messages{START_MESSAGE, "共找到0个设备!"}));
  EXPECT_FALSE(link_active());
  EXPECT_FALSE(receiver_alive());
  EXPECT_EQ(connect_text(), CONNECT_TEXT);
  EXPECT_FALSE(state_enabled());
}

TEST_F(LinkTest, StartUpWithEmulatorConnectsAtOnce) {
  StartOptions options;
  options.virtual_emulator = true;
  start(options);
  EXPECT_EQ(messages(), concat({START_MESSAGE, "共找到1个设备!"}, CONNECT_LINES));
  expect_connected();
  // The receiver serves the emulator's answers to the connect command through the window.
  wait_receiver_lines();
  const Messages all = messages();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[6], "固件版本正确!\n");
  EXPECT_TRUE(all[7].starts_with("芯片初始化成功！")) << all[7];
}

TEST_F(LinkTest, PluggingInWhileDisconnectedConnects) {
  const std::vector<std::pair<const char*, std::function<void(DIREDAROvo&)>>> ways = {
      {"toggle", [](DIREDAROvo& w) { w.toggle_virtual_emulator(); }},
      {"menu Device", [](DIREDAROvo& w) { w.on_command(res::ID_DEVICE); }},
  };
  for (const auto& [name, plug] : ways) {
    SCOPED_TRACE(name);
    stop();
    start();
    mark();
    plug(*window_);
    wait_for("USB设备已打开!");
    EXPECT_EQ(first_since_mark(6), concat({"USB设备被插入!", "共找到1个设备!"}, CONNECT_LINES));
    expect_connected();
    wait_receiver_lines();
  }
}

class OtherDevice : public usb::VirtualDevice {
public:
  bool on_output_report(const usb::Report&) override { return true; }
};

TEST_F(LinkTest, AnotherHidDeviceComesAndGoesWithoutTouchingTheLink) {
  StartOptions options;
  options.virtual_emulator = true;
  start(options);
  wait_receiver_lines();

  mark();
  window_->virtual_bus().plug("keyboard", std::make_shared<OtherDevice>(), 0x046D, 0xC31C);
  window_->virtual_bus().unplug("keyboard");
  // Nothing else arrives late: the device changes reach the window in order, so whatever the
  // keyboard's would still cause is logged before a second emulator's coming and going.
  window_->virtual_bus().plug("marker", std::make_shared<OtherDevice>());
  wait_for("共找到2个设备!");  // counted while it is there
  window_->virtual_bus().unplug("marker");
  wait_for("USB设备被拔出!");
  loop().run_pending();
  EXPECT_EQ(since_mark(), (Messages{"compare faild", "compare faild", "USB设备被插入!", "共找到2个设备!", "USB设备被拔出!"}));
  expect_connected();
}

TEST_F(LinkTest, UnplugOfTheEmulatorInUseClosesAfterTheReceiverHasEnded) {
  StartOptions options;
  options.virtual_emulator = true;
  start(options);
  wait_receiver_lines();

  mark();
  window_->on_command(res::ID_DEVICE);
  ASSERT_FALSE(window_->virtual_emulator_plugged());
  wait_for("USB设备已关闭!");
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

// The Device menu's new chip: the emulator stays connected and its socket's change is logged.
TEST_F(LinkTest, ANewChipFromTheDeviceMenuIsLoggedAndTheEmulatorStaysConnected) {
  StartOptions options;
  options.virtual_emulator = true;
  start(options);
  wait_receiver_lines();

  mark();
  window_->on_command(res::ID_NEW_CHIP);
  wait_for("已插入新芯片!");
  const Messages lines = first_since_mark(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("芯片已取出! ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("已插入新芯片! ")) << lines[1];
  expect_connected();
}

TEST_F(LinkTest, AfterAFailedConfigurationTheNextPressDoesNotOpenAgain) {
  write_file(path("uart.ini"), "[faults]\nfail_uart = yes\n");
  StartOptions options;
  options.virtual_emulator = true;
  options.scenario = path("uart.ini");
  options.emu_trace = path("trace.jsonl");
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
  const Trace trace(options.emu_trace);
  EXPECT_EQ(trace.calls("OPEN").size(), 1u);
  EXPECT_EQ(trace.calls("UART_CONFIG").size(), 2u);
}

TEST_F(LinkTest, SearchDeviceConnectsOnlyWhenAnEmulatorIsThereAndNoneIsConnected) {
  start();
  mark();
  window_->on_command(res::ID_SEARCH_DEVICE);
  EXPECT_EQ(since_mark(), (Messages{"共找到0个设备!"}));
  EXPECT_FALSE(link_active());

  // Present but disconnected by the button.
  window_->toggle_virtual_emulator();
  wait_for("USB设备已打开!");
  wait_receiver_lines();
  click(window_->isp().controls(), res::IDC_CONNECT);
  ASSERT_FALSE(link_active());

  mark();
  window_->on_command(res::ID_SEARCH_DEVICE);
  EXPECT_EQ(since_mark(), concat({"共找到1个设备!"}, CONNECT_LINES));
  expect_connected();
  wait_receiver_lines();

  // Connected: a search only counts, it does not toggle the link off.
  mark();
  window_->on_command(res::ID_SEARCH_DEVICE);
  EXPECT_EQ(since_mark(), (Messages{"共找到1个设备!"}));
  expect_connected();
}

}  // namespace
}  // namespace app_test
