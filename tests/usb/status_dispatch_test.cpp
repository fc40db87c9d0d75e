/*
 * Checks what a status report from the emulator makes the dispatcher do. A table pairs the bytes
 * of one report with the log lines, beeps, buttons, notices and op_state it must cause, and one
 * test hands its rows straight to a ReportDispatcher. A fixture then runs the real receiver thread
 * against a scripted device on a virtual bus, to check how elapsed time is counted and how the
 * thread ends. The milliseconds in the expected lines come from ticks the tests choose, not from
 * real time. Test and thread share one LinkState, whose link_active going false tells the thread
 * to end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/beep.h"
#include "usb/commands.h"
#include "usb/device_link.h"
#include "usb/status_dispatch.h"
#include "usb/virtual_bus.h"
#include "usb_fakes.h"

namespace {

using platform::Beep;
using Events = test_support::RecordingReceiverEvents;
using Event = Events::Event;
using Kind = Events::Kind;

// op_state holds this value before dispatch, so a row that expects it says the report must leave
// op_state alone. The rows that expect a change use 1, 3, 6 and 7.
constexpr uint8_t UNCHANGED = 0xEE;
const Event FAIL{Kind::Fail}, PASS{Kind::Pass}, REPLY_0{Kind::Reply, 0}, REPLY_2{Kind::Reply, 2};

// The window's notices and the reply come before op_state changes; a failed result comes
// last, after op_state, so that a sender ending on it has seen everything else.
std::vector<Event> in_order(std::vector<Event> notices, uint8_t op_state) {
  // Just the first notice is looked at, so a failing row must list FAIL first. {FAIL, REPLY_2}
  // with op_state 6 becomes Fail and Reply, both having seen 0xEE, then a FailedResult having seen
  // 6.
  const bool failed = !notices.empty() && notices.front() == FAIL;
  for (Event& e : notices) e.op_state_seen = UNCHANGED;
  if (failed) notices.push_back({Kind::FailedResult, 0, op_state});
  return notices;
}

struct StatusCase {
  const char* name;
  // Byte order differs by field. Addresses are low byte first: 0x23 at 6 and 0x01 at 7 print as
  // adr= 123. So are the two version words: C0 AD 06 20 from 12 on reads adc0, 2006. The frequency
  // word is high byte first: 0x18 at 4 and 0x6A at 5 make 0x186A.
  std::vector<std::pair<size_t, uint8_t>> bytes;  // byte 0 is 0x13 unless given
  uint8_t file_position;
  std::vector<std::string> lines;
  std::vector<Beep> beeps;
  // Whether firmware_buttons rose at all; how often is not checked.
  bool buttons;
  std::vector<Event> notices;
  uint8_t op_state;
  int debug_replies = 0;
};

// Puts the kind and the code in front of the row's own pairs. The test writes pairs in order, so a
// pair in `more` for byte 0 or 2 would win.
std::vector<std::pair<size_t, uint8_t>> code(uint8_t c, std::vector<std::pair<size_t, uint8_t>> more = {}) {
  more.insert(more.begin(), {{0, 0x13}, {2, c}});
  return more;
}

// The frequency rows scale from 0x186A = 6250 for 20 MHz: 0x189C = 6300 is 1.008 times that, hence
// 20.1600MHz and 0.8000%. In the position rows byte 11 is the chip's side and is not compared
// whole: 0xF5 counts as file position 5 in 1K mode, 0x06 as position 2 in 2K mode. Codes without a
// meaning of their own share one line, fail and touch the buttons, but do not beep.
const StatusCase STATUS_CASES[] = {
    {"chip_initialised_logs_only", code(0), 0, {"芯片初始化成功! 5ms\n"}, {}, false, {}, UNCHANGED},
    {"chip_id_error_fails", code(1), 0, {"芯片ID错误! 5ms\n"}, {Beep::Error}, true, {FAIL}, UNCHANGED},
    {"blank_error_keeps_its_space", code(4), 0, {"芯片Blank检测错误! 5ms \n"}, {Beep::Error}, true, {FAIL}, UNCHANGED},
    {"verification_error_shows_addresses_then_replies_2",
     code(8, {{6, 0x23}, {7, 0x01}, {8, 0xFF}, {9, 0x3F}, {10, 0x00}, {11, 0x00}}), 0,
     {"芯片校验错误! 5ms\n", "芯片校验错误! adr= 123,org=3fff,rd=   0, 5ms\n"}, {Beep::Error}, true, {FAIL, REPLY_2},
     UNCHANGED},
    {"verification_passed_replies_0", code(9), 0, {"芯片校验成功! 5ms\n"}, {Beep::Ok}, false, {PASS, REPLY_0}, UNCHANGED},
    {"flash_erase_error_sets_3", code(10), 0, {"FLASH擦除错误! 5ms\n"}, {Beep::Error}, true, {}, 3},
    {"flash_verify_error_is_silent", code(12), 0, {"FLASH校验错误! 5ms\n"}, {}, true, {}, 3},
    {"flash_programmed_sets_1", code(13), 0, {"FLASH编程成功! 5ms\n"}, {}, false, {}, 1},
    {"offline_key_download_passes", code(15), 0, {"脱机烧录按键下载成功! 5ms\n"}, {}, true, {PASS}, UNCHANGED},
    {"osc_calibrated_at_20mhz", code(19, {{3, 0x5A}, {4, 0x18}, {5, 0x6A}}), 0,
     {"OSC 校准成功!  OSC=0x5a, 5ms\n", "OSC FREQ=20.0000MHz, delta=0.0000%"}, {}, false, {}, UNCHANGED},
    {"osc_calibrated_off_by_0_8_percent", code(19, {{3, 0x5A}, {4, 0x18}, {5, 0x9C}}), 0,
     {"OSC 校准成功!  OSC=0x5a, 5ms\n", "OSC FREQ=20.1600MHz, delta=0.8000%"}, {}, false, {}, UNCHANGED},
    {"osc_calibration_failed", code(20, {{3, 0x07}, {4, 0x18}, {5, 0x6A}}), 0,
     {"OSC 校准失败! OSC=0x07, 5ms\n", "OSC FREQ=20.0000MHz, delta=0.0000%"}, {Beep::Error}, true, {FAIL}, UNCHANGED},
    {"osc_calibration_failed_off_frequency", code(20, {{3, 0x07}, {4, 0x18}, {5, 0x9C}}), 0,
     {"OSC 校准失败! OSC=0x07, 5ms\n", "OSC FREQ=20.1600MHz, delta=0.8000%"}, {Beep::Error}, true, {FAIL}, UNCHANGED},
    {"firmware_version_right", code(27, {{12, 0xC0}, {13, 0xAD}, {14, 0x06}, {15, 0x20}}), 0, {"固件版本正确!\n"}, {},
     false, {}, UNCHANGED},
    {"firmware_version_wrong_names_the_expected_one", code(27, {{12, 0xC0}, {13, 0xAD}, {14, 0x07}, {15, 0x20}}), 0,
     {"固件版本错误, 请下载adc02006版本!\n"}, {}, false, {}, UNCHANGED},
    {"pos1k_chip_7_file_3_has_no_line_but_still_fails", code(32, {{11, 0x07}}), 3, {}, {}, true, {FAIL}, UNCHANGED},
    {"pos1k_same_position", code(32, {{11, 0xF5}}), 0x05, {"芯片1K模式该位置已经烧录过一次，不能再次烧录！5ms\n"}, {},
     true, {FAIL}, UNCHANGED},
    {"pos1k_chip_7_other_file", code(32, {{11, 0x07}}), 0,
     {"芯片1K模式0位置已经烧录过一次，只能在1位置烧录！5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"pos1k_chip_1_other_file", code(32, {{11, 0x01}}), 3,
     {"芯片1K模式0、1、2位置已经烧录过一次，只能在3位置烧录！5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"pos1k_chip_0", code(32, {{11, 0x00}}), 3, {"芯片1K模式位置已经烧录过一次，不能再次烧录！5ms\n"}, {}, true,
     {FAIL}, UNCHANGED},
    {"pos2k_same_position", code(31, {{11, 0x06}}), 2, {"芯片2K模式该位置已经烧录过一次，不能再次烧录！5ms\n"}, {},
     true, {FAIL}, UNCHANGED},
    {"pos2k_chip_0", code(31, {{11, 0x00}}), 1, {"芯片2K模式0位置已经烧录过一次，只能在1位置烧录！5ms\n"}, {}, true,
     {FAIL}, UNCHANGED},
    {"pos2k_chip_other", code(31, {{11, 0x02}}), 1, {"芯片2K模式位置已经烧录过一次，不能再次烧录！5ms\n"}, {}, true,
     {FAIL}, UNCHANGED},
    {"otp_initialised_sets_7", code(38), 0, {"OTP 初始化OK! 5ms\n"}, {}, false, {}, 7},
    {"otp_init_error_sets_6_without_buttons", code(39), 0, {"OTP 初始化错误! 5ms\n"}, {Beep::Error}, false, {FAIL}, 6},
    {"main_verify_error_sets_6", code(43, {{6, 0x00}, {7, 0x10}, {8, 0x34}, {9, 0x12}, {10, 0x00}, {11, 0x00}}), 0,
     {"芯片MAIN 校验错误! 5ms\n", "芯片MAIN 校验错误! adr=1000,org=1234,rd=   0, 5ms\n"}, {}, false, {FAIL, REPLY_2}, 6},
    {"ifen_verified_completes", code(46), 0, {"芯片IFEN校验正确 ! 5ms\n"}, {Beep::Ok}, false, {PASS, REPLY_0}, 7},
    {"code_24_is_unknown", code(24), 0, {"USB信息返回错误! 5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"code_25_is_unknown", code(25), 0, {"USB信息返回错误! 5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"code_26_is_unknown", code(26), 0, {"USB信息返回错误! 5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"code_48_is_unknown", code(48), 0, {"USB信息返回错误! 5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"code_49_is_unknown", code(49), 0, {"USB信息返回错误! 5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"chip_inserted_logs_only", code(50), 0, {"已插入新芯片! 5ms\n"}, {}, false, {}, UNCHANGED},
    {"chip_removed_logs_only", code(51), 0, {"芯片已取出! 5ms\n"}, {}, false, {}, UNCHANGED},
    {"code_52_is_unknown", code(52), 0, {"USB信息返回错误! 5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"code_255_is_unknown", code(255), 0, {"USB信息返回错误! 5ms\n"}, {}, true, {FAIL}, UNCHANGED},
    {"other_subkind_does_nothing", {{0, 0x23}, {2, 1}}, 0, {}, {}, false, {}, UNCHANGED},
    {"other_kind_does_nothing", {{0, 0x14}, {2, 1}}, 0, {}, {}, false, {}, UNCHANGED},
    {"debug_reply_goes_to_the_debug_server", {{0, 0xA3}, {2, 4}}, 0, {}, {}, false, {}, UNCHANGED, 1},
};

// 0x0C00 goes out as 0x00, 0x0C behind the command byte 0x1B. The low bytes are all zero, so a
// swapped pair would show, and 0x0000 beside 0x2000 shows which argument comes first.
TEST(Commands, ABlankCheckCarriesThePositionsFirstWordAndLengthLowBytesFirst) {
  EXPECT_EQ(usb::blank_check_command(0x0C00, 0x0400), (std::array<uint8_t, 5>{0x1B, 0x00, 0x0C, 0x00, 0x04}));
  EXPECT_EQ(usb::blank_check_command(0x0000, 0x2000), (std::array<uint8_t, 5>{0x1B, 0x00, 0x00, 0x00, 0x20}));
  EXPECT_EQ(usb::blank_check_command(0x1E00, 0x0200), (std::array<uint8_t, 5>{0x1B, 0x00, 0x1E, 0x00, 0x02}));
}

TEST(StatusDispatch, EveryCodeHasItsLinesBeepButtonsNoticesAndOpStateInOrder) {
  // This clock stands still at 0, so the 5ms in the rows can come only from the two ticks set in
  // the state below: 1005 - 1000.
  auto clock = usb_test::midnight_clock([] { return 0u; });
  for (const StatusCase& c : STATUS_CASES) {
    SCOPED_TRACE(c.name);
    logging::TextLogPane log;
    usb::LinkState state;
    Events events(nullptr, &state);
    state.set_op_state(UNCHANGED);
    state.tick_prev = 1000;
    state.tick_now = 1005;
    std::vector<Beep> beeps;
    // The handler is global and refers to this row's vector, so it is set anew for each row and
    // taken off after the loop.
    platform::set_beep_handler([&](Beep b) { beeps.push_back(b); });
    int debug_replies = 0;
    events.on_debug_reply = [&](const uint8_t* report, size_t length) {
      ++debug_replies;
      EXPECT_EQ(report[0], 0xA3);
      EXPECT_EQ(length, 65u);
    };
    events.file_position_value = c.file_position;
    usb::ReportDispatcher dispatcher(state, log, events);
    uint8_t report[65] = {};
    // Bytes a row does not name stay 0; a report is handed over at its full 65 bytes.
    for (auto [at, value] : c.bytes) report[at] = value;

    dispatcher.dispatch(report);

    EXPECT_EQ(usb_test::log_lines(log), c.lines);
    EXPECT_EQ(beeps, c.beeps);
    EXPECT_EQ(events.firmware_buttons > 0, c.buttons);
    EXPECT_EQ(events.events(), in_order(c.notices, c.op_state));
    EXPECT_EQ(state.op_state(), c.op_state);
    EXPECT_EQ(debug_replies, c.debug_replies);
  }
  platform::set_beep_handler(nullptr);
}

// The receiver thread against a virtual emulator whose reports arrive at chosen ticks.
class ReceiverTest : public ::testing::Test {
protected:
  // The state is filled in before the thread starts, because the thread reads it from then on.
  // tick_prev matches the first value of ticks_, so the first arrival is measured from 1000.
  void SetUp() override {
    bus_->plug("emu", device_);
    ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
    state_.link_active = true;
    state_.tick_prev = 1000;
    state_.receiver_alive = true;
    thread_ = std::thread([this] { usb::ReceiveThread(usbio_, state_, dispatcher_); });
  }
  // The link must drop before the join, or the join would wait for a thread that has no reason to
  // end. The join in turn comes before the members the thread refers to are destroyed.
  void TearDown() override {
    state_.link_active = false;
    thread_.join();
    EXPECT_FALSE(state_.receiver_alive);
  }
  // The device sends a report at tick `at`; returns once the receiver has dealt with it.
  void arrive(uint32_t at, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    // The tick moves before the report is sent, so the receiver cannot stamp the report with the
    // old one.
    ticks_ = at;
    device_->send(bytes);
    // The receiver moving tick_prev to `at` is the sign that it is done, so `at` must differ from
    // the previous arrival or the wait ends at once. It gives up after 300 rounds of 10 ms, about
    // 3 s.
    for (int i = 0; i < 300 && state_.tick_prev != at; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state_.tick_prev, at);
  }

  // Atomic because the receiver thread reads it through clock_ while the test writes it. It is
  // declared before clock_ so that it outlives it.
  std::atomic<uint32_t> ticks_{1000};
  platform::ScopedClock clock_ = usb_test::midnight_clock([this] { return ticks_.load(); });
  std::shared_ptr<usb::VirtualBus> bus_ = std::make_shared<usb::VirtualBus>("");
  std::shared_ptr<usb_test::ScriptedDevice> device_ = std::make_shared<usb_test::ScriptedDevice>();
  usb::Usbio usbio_{bus_};
  usb::LinkState state_;
  logging::TextLogPane log_;
  test_support::RecordingReceiverEvents events_;
  usb::ReportDispatcher dispatcher_{state_, log_, events_};
  std::thread thread_;
};

// The first line shows 1030 - 1000 = 30. The 0x23 report at 1100 logs nothing but still becomes
// the previous arrival, so the last line shows 1145 - 1100 = 45 and not 115.
TEST_F(ReceiverTest, ElapsedTimeIsTheDistanceBetweenArrivalsAndOtherReportsOnlyMoveIt) {
  arrive(1030, {{0, 0x13}, {2, 0}});
  arrive(1100, {{0, 0x23}, {2, 1}});
  arrive(1145, {{0, 0x13}, {2, 5}});
  EXPECT_EQ(usb_test::log_lines(log_), (std::vector<std::string>{"芯片初始化成功! 30ms\n", "芯片Blank检测成功! 45ms\n"}));
  EXPECT_EQ(state_.tick_now, 1145u);
  EXPECT_EQ(events_.firmware_buttons, 0);
}

TEST_F(ReceiverTest, EndsWhenTheLinkDropsEvenWithTheDeviceGone) {
  bus_->unplug("emu");
  // The receiver's next read finds the device gone; the library then no longer holds it.
  for (int i = 0; i < 100 && usbio_.USBIO_IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(usbio_.USBIO_IsConnected(), 0);
  state_.link_active = false;
  thread_.join();
  EXPECT_FALSE(state_.receiver_alive);
  // TearDown joins thread_ again, and joining a thread already joined throws, so it gets an empty
  // one to join.
  thread_ = std::thread([] {});
}

}  // namespace
