// The window with two and with four vuv-emu processes: another emulator coming or going leaves
// the one in use and its burn alone, the one in use leaving mid-burn fails the burn, the page
// and the log name the emulator in use, the user's choice is kept across a restart, and an
// emulator another program holds is marked and never taken unasked.

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/window_messages.h"
#include "desktop/headless/headless_dialog.h"
#include "platform/profile.h"
#include "transfer_fixture.h"
#include "vuv_emu_child.h"

namespace gui_link {
namespace {

using namespace std::chrono_literals;
using gui_transfer::Trace;

// An 8K burn: 64 program pieces and the information block, two burn blocks and the block IFEN.
constexpr size_t BURN_PIECES = 65;
const std::vector<std::string> BURN_WRITES = {"18", "1900000010", "1900100010", "1a00100010"};
constexpr const char* BURN_VERIFIED = "芯片IFEN校验正确 ! ";

class SeveralEmulatorsTest : public gui_transfer::TransferTest {
protected:
  void SetUp() override { ASSERT_TRUE(QDir().mkpath(path("run"))); }

  // Starts vuv-emu `name` with its trace in name.jsonl, and the scenario's text when given.
  VuvEmuChild& emulator(const std::string& name, const std::string& scenario = "") {
    children_.push_back(std::make_unique<VuvEmuChild>(spath("run")));
    std::vector<std::string> args = {"--name", name, "--trace", spath(QString::fromStdString(name + ".jsonl"))};
    if (!scenario.empty()) {
      const QString file = QString::fromStdString(name + ".ini");
      gui_transfer::write_file(path(file), QByteArray::fromStdString(scenario));
      args.insert(args.begin(), spath(file));
    }
    EXPECT_TRUE(children_.back()->start(args));
    EXPECT_TRUE(wait_present(name));
    return *children_.back();
  }
  Trace trace_of(const std::string& name) const { return Trace(path(QString::fromStdString(name + ".jsonl"))); }

  // The window on the emulators' folder; a piece pause long enough that a burn lasts while a
  // vuv-emu starts or is killed.
  void start_window(programming::Timing timing = {20ms, 5000ms}) {
    StartOptions options;
    options.socket_dir = spath("run") + "/vuv-emu";
    options.timing = timing;
    start(options);
    window_->dialog().set_visible(true);  // the menu is chosen from on screen
    // A connection's receiver has logged the emulator's answers before a test looks on.
    if (window_->link_state().link_active) {
      ASSERT_TRUE(platform::wait_serving_events([&] { return has("芯片初始化成功！"); }, WAIT_MS)) << log();
    }
  }
  Messages messages() { return log_messages(log()); }
  // Whether a message beginning with `start` has been logged.
  bool has(const std::string& start) {
    const Messages all = messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& m) { return m.rfind(start, 0) == 0; });
  }
  bool wait_for(const std::string& start, int timeout_ms = WAIT_MS) {
    return platform::wait_serving_events(
        [&] {
          const std::string text = since_mark();
          return text.find(start) != std::string::npos;
        },
        timeout_ms);
  }
  // Serves the window through a few looks at the socket folder.
  void serve_a_while() { platform::wait_serving_events([] { return false; }, 5 * usb::VirtualHotplugSource::POLL_MS); }
  // Starts a burn of an 8K program and serves the window until `pieces` have reached the
  // emulator in use.
  void burn_until(const std::string& in_use, size_t pieces) {
    choose_hex(gui_transfer::P8K, 3);
    window_->window().send(app::MSG_START_DOWNLOAD);
    ASSERT_TRUE(platform::wait_serving_events([&] { return trace_of(in_use).pieces().size() >= pieces; }, WAIT_MS)) << log();
  }

  // Serves the window until the emulator answers on its socket, and, with free, until no
  // program holds it.
  bool wait_present(const std::string& name, bool free = false) {
    usb::VirtualBus bus(spath("run") + "/vuv-emu");
    return platform::wait_serving_events(
        [&] {
          for (const usb::DeviceInfo& d : bus.socket_devices())
            if (usb::emulator_name(d) == name) return !free || !d.held;
          return false;
        },
        WAIT_MS);
  }

  std::string in_use() { return window_->device_link().in_use_name(); }
  std::string name_label() { return window_->isp().controls().text(res::IDC_EMULATOR_NAME); }
  int result_icon() { return platform::inspect(window_->isp().controls()).icon(res::IDC_RESULT); }
  bool connected_controls() {
    const platform::Dialog& page = window_->isp().controls();
    return page.text(res::IDC_CONNECT) == DISCONNECT_TEXT && platform::inspect(page).enabled(res::IDC_STATE) &&
           platform::inspect(page).enabled(res::IDC_BURN);
  }
  // The emulators menu's item texts.
  std::vector<std::string> menu_items() {
    for (const platform::MenuEntry& entry : headless(window_->dialog()).menu()) {
      if (std::string(entry.text) == "选择仿真器") {
        std::vector<std::string> texts;
        for (const platform::MenuItem& item : entry.items) texts.push_back(item.text);
        return texts;
      }
    }
    return {};
  }

  std::vector<std::unique_ptr<VuvEmuChild>> children_;
};

// The same behaviours with two and with four emulators: emuA is the one in use, the last one
// comes, goes or is chosen, the ones between stand by untouched.
class EmulatorCountTest : public SeveralEmulatorsTest, public ::testing::WithParamInterface<int> {
protected:
  static std::string name(int i) { return std::string("emu") + char('A' + i); }
  int count() const { return GetParam(); }
  std::string last() const { return name(count() - 1); }
  std::vector<std::string> names(int n) const {
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) all.push_back(name(i));
    return all;
  }
  // Starts emuA, emuB, ... n of them, in that order.
  std::vector<VuvEmuChild*> emulators(int n) {
    std::vector<VuvEmuChild*> started;
    for (const std::string& each : names(n)) started.push_back(&emulator(each));
    return started;
  }
  std::string count_line(int n) const { return "共找到" + std::to_string(n) + "个设备!"; }
  // No emulator but the one in use was written to.
  void expect_others_untouched() {
    for (const std::string& other : names(count()))
      if (other != "emuA") {
        EXPECT_TRUE(trace_of(other).writes().empty()) << other;
      }
  }
};

TEST_P(EmulatorCountTest, ArrivalMidBurnLeavesTheBurnToComplete) {
  emulators(count() - 1);
  start_window();
  EXPECT_EQ(in_use(), "emuA");

  mark();
  burn_until("emuA", 2);
  emulator(last());
  ASSERT_TRUE(wait_for("USB设备被插入!")) << log();
  ASSERT_TRUE(wait_idle()) << log();

  const std::string text = since_mark();
  EXPECT_LT(text.find("USB设备被插入!"), text.find("下载完毕! ")) << "the arrival came mid-burn: " << text;
  EXPECT_NE(text.find(count_line(count())), std::string::npos);
  EXPECT_EQ(gui_transfer::count(text, BURN_VERIFIED), 1) << text;
  EXPECT_EQ(text.find("设备关闭成功！"), std::string::npos) << text;
  EXPECT_EQ(trace_of("emuA").writes(), BURN_WRITES);
  EXPECT_EQ(trace_of("emuA").pieces_taken(), BURN_PIECES);
  expect_others_untouched();
  EXPECT_EQ(result_icon(), res::IDI_PASS);
  EXPECT_EQ(in_use(), "emuA");
  EXPECT_TRUE(connected_controls());
}

TEST_P(EmulatorCountTest, ArrivalWhileIdleKeepsTheLink) {
  emulators(count() - 1);
  start_window();
  mark();
  emulator(last());
  ASSERT_TRUE(wait_for(count_line(count()))) << log();
  serve_a_while();
  EXPECT_EQ(log_messages(since_mark()), (Messages{"USB设备被插入!", count_line(count())}));
  EXPECT_EQ(in_use(), "emuA");
  EXPECT_TRUE(connected_controls());
  EXPECT_EQ(menu_items(), names(count()));
}

// Disconnected by the user, the window lists a new emulator and takes none: neither the one
// arriving nor one that was there already.
TEST_P(EmulatorCountTest, ArrivalWhileDisconnectedIsOnlyListed) {
  emulators(count() - 1);
  start_window();
  ASSERT_EQ(in_use(), "emuA");
  window_->window().send(app::MSG_CONNECT);  // the connect button, now "disconnect"
  ASSERT_EQ(in_use(), "");
  mark();
  emulator(last());
  ASSERT_TRUE(wait_for(count_line(count()))) << log();
  serve_a_while();
  EXPECT_EQ(log_messages(since_mark()), (Messages{"USB设备被插入!", count_line(count())}));
  EXPECT_EQ(in_use(), "");
  EXPECT_EQ(menu_items(), names(count()));
}

TEST_P(EmulatorCountTest, RemovalOfAnotherOneChangesNoControl) {
  std::vector<VuvEmuChild*> present = emulators(count());
  start_window();
  EXPECT_EQ(in_use(), "emuA");
  EXPECT_TRUE(has("使用仿真器: emuA")) << "with several present the log names the one in use";
  EXPECT_EQ(name_label(), "仿真器: emuA");

  mark();
  present.back()->kill_now();
  ASSERT_TRUE(wait_for("USB设备被拔出!")) << log();
  serve_a_while();
  EXPECT_EQ(log_messages(since_mark()), (Messages{"USB设备被拔出!"}));
  EXPECT_TRUE(connected_controls());
  EXPECT_TRUE(window_->link_state().receiver_alive);
  EXPECT_EQ(in_use(), "emuA");
  EXPECT_EQ(menu_items(), names(count() - 1));
}

TEST_P(EmulatorCountTest, RemovalOfTheOneInUseMidBurnFails) {
  std::vector<VuvEmuChild*> present = emulators(count());
  start_window();
  ASSERT_EQ(in_use(), "emuA");

  mark();
  // Past the first block's 32 pieces and its burn command: the chip has been written to.
  burn_until("emuA", 40);
  present.front()->kill_now();
  ASSERT_TRUE(wait_for("USB设备已关闭!")) << log();
  ASSERT_TRUE(wait_idle()) << log();

  const std::string text = since_mark();
  EXPECT_NE(text.find("芯片可能已部分写入!"), std::string::npos) << text;
  EXPECT_EQ(text.find(BURN_VERIFIED), std::string::npos) << text;
  EXPECT_EQ(result_icon(), res::IDI_FAIL);
  EXPECT_LT(trace_of("emuA").pieces_taken(), BURN_PIECES);
  // Disconnected; no other emulator is taken without being asked for.
  EXPECT_FALSE(window_->link_state().link_active);
  EXPECT_EQ(window_->isp().controls().text(res::IDC_CONNECT), CONNECT_TEXT);
  EXPECT_FALSE(platform::inspect(window_->isp().controls()).enabled(res::IDC_BURN));
  EXPECT_EQ(name_label(), "仿真器: 未连接");
  expect_others_untouched();
}

TEST_P(EmulatorCountTest, ChoiceConnectsTheChosenOneAndIsKeptAcrossARestart) {
  std::vector<VuvEmuChild*> present = emulators(count());
  start_window();
  ASSERT_EQ(in_use(), "emuA");
  ASSERT_EQ(menu_items(), names(count()));

  mark();
  ASSERT_TRUE(headless(window_->dialog()).choose(res::ID_EMULATOR_FIRST + count() - 1));
  EXPECT_EQ(in_use(), last());
  const Messages chosen = log_messages(since_mark());
  ASSERT_GE(chosen.size(), 6u);
  EXPECT_EQ(chosen.front(), "设备关闭成功！");
  EXPECT_EQ(chosen.back(), "使用仿真器: " + last());
  EXPECT_EQ(name_label(), "仿真器: " + last());
  EXPECT_TRUE(connected_controls());
  EXPECT_EQ(platform::read_profile_string(window_->settings_file_path(), "VIDEvezi", "Emulator", ""), last());

  // The next start takes the chosen one, though emuA comes first.
  stop();
  ASSERT_TRUE(wait_present(last(), true));
  start_window();
  EXPECT_EQ(in_use(), last());
  EXPECT_TRUE(has("使用仿真器: " + last()));

  // Without it, the first free one, and the log says so.
  stop();
  present.back()->kill_now();
  start_window();
  EXPECT_EQ(in_use(), "emuA");
  EXPECT_TRUE(has("上次选择的仿真器" + last() + "不在或已被占用，使用第一个空闲的仿真器")) << log();
  EXPECT_TRUE(has("使用仿真器: emuA"));
}

INSTANTIATE_TEST_SUITE_P(Emulators, EmulatorCountTest, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 2 ? "Two" : "Four"; });

TEST_F(SeveralEmulatorsTest, HeldEmulatorIsMarkedAndNeverTakenAutomatically) {
  emulator("emuA");
  emulator("emuB");
  start_window();
  ASSERT_EQ(in_use(), "emuA");
  // A second window takes the free one, not the one the first holds.
  QTemporaryDir second_dir;
  StartOptions options;
  options.program_dir = second_dir.path().toStdString();
  options.socket_dir = spath("run") + "/vuv-emu";
  options.port = 0;
  options.with_hid = false;
  auto second = std::make_unique<WindowHost>(options);
  EXPECT_EQ(second->window().device_link().in_use_name(), "emuB");

  // The first window, told of nothing, marks emuB held within a second or so.
  const std::vector<std::string> held = {"emuA", "emuB (已被占用)"};
  EXPECT_TRUE(platform::wait_serving_events([&] { return menu_items() == held; }, 2000)) << ::testing::PrintToString(menu_items());
  mark();
  headless(window_->dialog()).choose(res::ID_EMULATOR_FIRST + 1);
  EXPECT_EQ(log_messages(since_mark()).back(), "仿真器emuB已被另一个程序占用，不能使用!");
  EXPECT_EQ(in_use(), "emuA");
  // Let go, it is unmarked as soon.
  second.reset();
  const std::vector<std::string> free = {"emuA", "emuB"};
  EXPECT_TRUE(platform::wait_serving_events([&] { return menu_items() == free; }, 2000)) << ::testing::PrintToString(menu_items());
}

// vuv-burn holds emuB (kept stopped while it waits for the chip's first answer): the window
// takes emuA, and names vuv-burn and its process as emuB's holder, at the start and when
// emuB is chosen.
TEST_F(SeveralEmulatorsTest, AnEmulatorVuvBurnHoldsIsNamedWithVuvBurn) {
  emulator("emuA");
  emulator("emuB", "[faults]\notp_init = silent\n");
  gui_transfer::write_file(path("burn.hex"), QByteArray::fromStdString(gui_transfer::hex_text(gui_transfer::program_words(5), gui_transfer::P8K.config)));
  VuvEmuChild burn(spath("run"));
  ASSERT_TRUE(burn.spawn({VUV_BURN_PROGRAM, spath("burn.hex"), "--yes", "--device", "emuB"}));
  usb::VirtualBus bus(spath("run") + "/vuv-emu");
  ASSERT_TRUE(platform::wait_serving_events(
      [&] {
        for (const usb::DeviceInfo& d : bus.socket_devices())
          if (usb::emulator_name(d) == "emuB") return d.held && d.holder == "vuv-burn";
        return false;
      },
      WAIT_MS));
  burn.signal(SIGSTOP);
  const std::string holder = "vuv-burn(进程 " + std::to_string(burn.pid()) + ")";

  start_window();
  EXPECT_EQ(in_use(), "emuA");
  EXPECT_TRUE(has("仿真器emuB已被" + holder + "占用")) << log();
  headless(window_->dialog()).choose(res::ID_SEARCH_DEVICE);
  EXPECT_EQ(menu_items(), (std::vector<std::string>{"emuA", "emuB (已被占用)"}));
  mark();
  headless(window_->dialog()).choose(res::ID_EMULATOR_FIRST + 1);
  EXPECT_EQ(log_messages(since_mark()).back(), "仿真器emuB已被" + holder + "占用，不能使用!");
  EXPECT_EQ(in_use(), "emuA");
  burn.kill_now();
}

}  // namespace
}  // namespace gui_link
