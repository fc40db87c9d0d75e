/*
 * Drives a device link through connecting, unplugging, sharing and failed opens, with scripted
 * devices on an in-memory bus instead of real hardware. The fixture owns one window, one bus and a
 * list of hosts; a host bundles its own library, link state, controls and log, so two hosts on the
 * bus stand for two programs competing for an emulator. Plugging or unplugging on the bus reaches
 * a link through its hot-plug source if start_up was given one; otherwise the test calls
 * OnDeviceChange or OnConnect itself. Outcomes are read mainly from the exact log lines and their
 * order, so waiting tests must keep pumping the window.
 */
#include <gtest/gtest.h>

#include "platform/device_lock.h"
#include "usb/device_link.h"
#include "usb/hotplug.h"
#include "usb/virtual_bus.h"
#include "usb_fakes.h"

namespace {

using Lines = std::vector<std::string>;
using usb_test::FakeLinkEvents;
using usb_test::ScriptedDevice;

// The lines of one successful connection, beginning with its own device count. start_up counts
// once before connecting, so a start with one emulator shows the count line twice: once from the
// test's own list and once from here.
const Lines CONNECTED = {"共找到1个设备!", "打开设备成功!", "设备打开正常!\n", "USB设备已打开!"};

// The left list is taken by value and extended, so CONNECTED stays unchanged, and chains such as
// Lines{...} + CONNECTED + Lines{...} join from left to right.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A pane that notes whether the receiver was still running when a given line was logged.
class WatchedPane : public logging::TextLogPane {
public:
  // The watched text is matched as a substring, so it need not be the whole line. The state is
  // held by reference and must outlive the pane.
  WatchedPane(const usb::LinkState& state, std::string watched) : state_(state), watched_(std::move(watched)) {}
  void append_line(std::string_view line, int limit) override {
    // Noted before the base class stores the line, so a test that has seen the text in the log
    // finds the value already set. A later matching line overwrites it.
    if (line.find(watched_) != std::string_view::npos) receiver_alive_at_line = state_.receiver_alive.load();
    logging::TextLogPane::append_line(line, limit);
  }
  // Empty until the watched line is logged. Comparing it with optional(false) therefore fails both
  // when the receiver was still running and when the line never came.
  std::optional<bool> receiver_alive_at_line;

private:
  const usb::LinkState& state_;
  std::string watched_;
};

// One host: its library, link state, window controls and log, over a shared bus and window.
struct Host {
  // library_bus: what the library lists and opens, when not the virtual bus itself.
  Host(std::shared_ptr<usb::VirtualBus> bus, test_support::UiWindow& ui, std::shared_ptr<usb::DeviceBus> library_bus = nullptr)
      : usbio(library_bus ? library_bus : bus),
        source(bus),
        log(state, "USB设备已关闭!"),
        events(&ui),
        link(usbio, state, controls, log, ui, events,
             [&ui](const std::function<bool()>& done, int timeout_ms) { return ui.pump_until(done, timeout_ms); }) {}

  Lines lines() const { return usb_test::log_lines(log); }

  // Members are built in this order and destroyed in reverse. The log refers to state, and link is
  // built from the members above it, so link has to come last: it is then destroyed while the
  // others still exist.
  usb::Usbio usbio;
  usb::LinkState state;
  usb_test::FakeLinkEvents controls;
  // Fed by the virtual bus even when the library uses a wrapping bus, so plugging there is
  // announced to either kind of host.
  usb::VirtualHotplugSource source;
  WatchedPane log;
  test_support::RecordingReceiverEvents events;
  usb::DeviceLink link;
};

class LinkTest : public ::testing::Test {
protected:
  void TearDown() override {
    ui_.close();  // releases a hot-plug thread waiting in a call, as the window's close does
    // Hosts go after the window is closed but while the bus, the devices and the window object
    // still exist.
    hosts_.clear();
  }
  // Adds a host on the shared bus and window. Hosts are held by pointer, so a returned reference
  // stays valid when a second host makes the vector grow.
  Host& host(std::shared_ptr<usb::DeviceBus> library_bus = nullptr) {
    hosts_.push_back(std::make_unique<Host>(bus_, ui_, std::move(library_bus)));
    return *hosts_.back();
  }
  // Searches the whole log text, so it returns true at once if the line was logged earlier. To
  // wait for a repeat of a line, wait for a line count instead. Gives up after 5000 ms.
  bool pump_until_logged(Host& h, const std::string& line) {
    return ui_.pump_until([&] { return h.log.text().find(line) != std::string::npos; }, 5000);
  }

  // Holds the log's time stamps at midnight, which lets a test compare raw text starting with
  // 00:00:00.
  platform::ScopedClock clock_ = usb_test::midnight_clock();
  test_support::UiWindow ui_;
  std::shared_ptr<usb::VirtualBus> bus_ = std::make_shared<usb::VirtualBus>("");
  std::shared_ptr<ScriptedDevice> device_ = std::make_shared<ScriptedDevice>();
  std::vector<std::unique_ptr<Host>> hosts_;
};

TEST_F(LinkTest, StartUpWithoutEmulatorOnlyCounts) {
  Host& h = host();
  h.link.start_up(&h.source);
  EXPECT_EQ(h.lines(), Lines{"共找到0个设备!"});
  EXPECT_FALSE(h.state.link_active);
  EXPECT_EQ(h.link.device_handle, -1);

  // A null source means no hot-plug notices. The error must be the very first text in the log,
  // hence the comparison with position 0. Tests below pass null on purpose, to deliver device
  // changes themselves.
  Host& unregistered = host();
  unregistered.link.start_up(nullptr);
  EXPECT_EQ(unregistered.log.text().find("00:00:00 \r\nERROR: Unable to register device notification.\r\n"), 0u);
}

TEST_F(LinkTest, StartUpWithEmulatorConnectsAtOnce) {
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.start_up(&h.source);
  EXPECT_EQ(h.lines(), (Lines{"共找到1个设备!"} + CONNECTED));
  EXPECT_TRUE(h.state.link_active);
  EXPECT_TRUE(h.state.receiver_alive);
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::up);
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::up);
  EXPECT_TRUE(h.controls.transfers);
  const std::vector<usb::Report> sent = device_->received();
  // The three connect commands go out in this order: LED, UART, IAP. Tests below refuse the second
  // or the third and get different results: a refused UART step leaves the link down, a refused
  // IAP step leaves it up without a receiver.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], usb::encode_set_led(1, 0));
  EXPECT_EQ(sent[1], usb::encode_uart_config(9));
  EXPECT_EQ(sent[2], usb::encode_iap(8, 0, 0, 0));

  // The receiver runs: a status report reaches the log.
  device_->send({{0, 0x13}, {2, 17}});
  // The receiver works beside this thread, so the line may come some time after send returns.
  EXPECT_TRUE(pump_until_logged(h, "OTP 模式进入成功!"));
}

TEST_F(LinkTest, PluggingInWhileDisconnectedConnects) {
  Host& h = host();
  h.link.start_up(&h.source);
  bus_->plug("emu", device_);
  ASSERT_TRUE(pump_until_logged(h, "USB设备已打开!"));
  EXPECT_EQ(h.lines(), (Lines{"共找到0个设备!", "USB设备被插入!", "共找到1个设备!"} + CONNECTED));
}

TEST_F(LinkTest, AnotherHidDeviceComparesFailed) {
  Host& h = host();
  h.link.start_up(&h.source);
  bus_->plug("mouse", std::make_shared<ScriptedDevice>(), 0x046D, 0xC52B);
  ASSERT_TRUE(pump_until_logged(h, "compare faild"));
  bus_->unplug("mouse");
  // The arrival has already logged the same words, so waiting for the text would succeed at once.
  // The third line (count, arrival, removal) is what shows that the removal was handled.
  ASSERT_TRUE(ui_.pump_until([&] { return h.lines().size() == 3; }, 5000));
  EXPECT_EQ(h.lines(), (Lines{"共找到0个设备!", "compare faild", "compare faild"}));
}

TEST_F(LinkTest, UnpluggingTheEmulatorInUseClosesAfterTheReceiverHasEnded) {
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.start_up(&h.source);
  ASSERT_TRUE(h.state.receiver_alive);
  bus_->unplug("emu");
  ASSERT_TRUE(pump_until_logged(h, "USB设备已关闭!"));
  EXPECT_EQ(h.lines(), (Lines{"共找到1个设备!"} + CONNECTED +
                        Lines{"USB设备被拔出!", "设备被拔出!", "共找到0个设备!", "USB设备已关闭!"}));
  // The closing line must be logged only after the receiver has stopped, so that the device is not
  // closed under a running reader.
  EXPECT_EQ(h.log.receiver_alive_at_line, std::optional<bool>(false));
  EXPECT_FALSE(h.state.link_active);
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::down);
  EXPECT_NE(h.controls.link, FakeLinkEvents::Link::up);
  EXPECT_FALSE(h.controls.transfers);
}

TEST_F(LinkTest, RemovalWaitServesAReceiverBlockedInASynchronousCall) {
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.start_up(nullptr);
  // Read while the device is still connected, since the removal record must carry the path of the
  // emulator in use for the link to close.
  const std::string path = h.usbio.USBIO_GetDevicePathNameNew();
  // The receiver logs the failure and then waits in the fail notice for this thread.
  device_->send({{0, 0x13}, {2, 1}});
  // Sleeps instead of pumping, for at most 300 x 10 ms = 3 s. Pumping here would serve the fail
  // notice early, and the receiver would no longer be blocked when the removal arrives.
  for (int i = 0; i < 300 && h.log.text().find("芯片ID错误!") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bus_->unplug("emu");
  const usb::DeviceRecord record{.name = path};
  // Called on the thread the receiver is waiting for. The link must serve that call while it waits
  // for the receiver to end, or both would wait for each other.
  h.link.OnDeviceChange(usb::DEVICE_REMOVE_COMPLETE, &record);
  EXPECT_EQ(h.lines().back(), "USB设备已关闭!");
  EXPECT_EQ(h.log.receiver_alive_at_line, std::optional<bool>(false));
  using Kind = test_support::RecordingReceiverEvents::Kind;
  EXPECT_EQ(h.events.events(), (std::vector<test_support::RecordingReceiverEvents::Event>{{Kind::Fail}, {Kind::FailedResult}}));
}

TEST_F(LinkTest, RemovalOfAnotherEmulatorClosesNothing) {
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.start_up(nullptr);
  // Same vendor and product as an emulator but another name, so only the full path tells it from
  // the one in use.
  const usb::DeviceRecord other{.name = usb::local_device_path("emu2", 0x03EC, 0x0206)};
  h.link.OnDeviceChange(usb::DEVICE_REMOVE_COMPLETE, &other);
  EXPECT_EQ(h.lines().back(), "USB设备被拔出!");
  EXPECT_TRUE(h.state.link_active);
  EXPECT_EQ(h.usbio.USBIO_IsConnected(), 1);

  // Records that are not HID device interfaces are not looked at.
  usb::DeviceRecord not_hid{.name = other.name};
  // Flipping one bit of the class GUID is enough to make it a different device class.
  not_hid.class_guid.data1 ^= 1;
  usb::DeviceRecord volume{.device_type = 2, .name = other.name};
  h.link.OnDeviceChange(usb::DEVICE_ARRIVAL, &not_hid);
  h.link.OnDeviceChange(usb::DEVICE_ARRIVAL, &volume);
  // A missing record, and in the next call an event that is neither arrival nor removal, must
  // leave the log's last line unchanged too.
  h.link.OnDeviceChange(usb::DEVICE_ARRIVAL, nullptr);
  h.link.OnDeviceChange(0x0007, &other);
  EXPECT_EQ(h.lines().back(), "USB设备被拔出!");
}

TEST_F(LinkTest, AfterTheUartStepFailsASecondPressDoesNotOpenAgain) {
  // Set before plugging in, so the first connection already meets the refusal. The device opens,
  // the UART step fails, and the second press counts again and reports the error without another
  // open: opens stays 1 and the controls are told nothing.
  device_->refuse_kind = usb::OUT_UART_CONFIG;
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.start_up(&h.source);
  h.link.OnConnect();
  EXPECT_EQ(h.lines(),
            (Lines{"共找到1个设备!", "共找到1个设备!", "打开设备成功!", "设备打开错误!\n", "共找到1个设备!", "设备打开错误!\n"}));
  EXPECT_EQ(device_->opens, 1);
  EXPECT_FALSE(h.state.link_active);
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::untold);
}

TEST_F(LinkTest, ASecondHostGetsTheSharingViolationLines) {
  bus_->plug("emu", device_);
  Host& first = host();
  first.link.start_up(nullptr);
  ASSERT_TRUE(first.state.link_active);
  // The second host has its own library on the same bus, so its open is refused as another
  // program's would be, and the first host's link is unaffected.
  Host& second = host();
  second.link.OnConnect();
  EXPECT_EQ(second.lines(),
            (Lines{"共找到1个设备!", "打开设备失败：设备已经被打开!", "请插入USB设备!\n", usb::DEVICE_HELD_CAUSE}));
  EXPECT_EQ(second.link.device_handle, -1);
  EXPECT_FALSE(second.state.link_active);
  EXPECT_TRUE(first.state.link_active);
}

// A bus with one emulator that the system will not open, for the reason given.
class RefusingBus : public usb::DeviceBus {
public:
  RefusingBus(int error, std::string system_words) : error_(error), system_words_(std::move(system_words)) {}
  // Lists the emulator as not held, so the refusal first shows when the transport is opened.
  std::vector<usb::DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override {
    return {{usb::make_interface_path(vid, pid, "1&2&0000"), "node0", vid, pid, false}};
  }
  std::unique_ptr<usb::Transport> make_transport(const usb::DeviceInfo& device) override {
    return std::make_unique<Refused>(usb::open_failure_reason(error_, device.locator, system_words_), error_);
  }

private:
  // open returns the given error and failure_hint the sentence prepared when the transport was
  // made. The other calls answer as for a device that is gone.
  struct Refused : usb::Transport {
    Refused(std::string hint, int error) : hint(std::move(hint)), error(error) {}
    int open() override { return error; }
    void close() override {}
    bool write_report(const usb::Report&) override { return false; }
    usb::ReadResult read_report(usb::Report&, int) override { return usb::ReadResult::Gone; }
    std::string failure_hint() const override { return hint; }
    std::string hint;
    int error;
  };
  int error_;
  std::string system_words_;
};

// The open failure's line stays as it is; the system's reason follows it in a line of its own.
TEST_F(LinkTest, AFailedOpenSaysTheSystemsReasonUnderItsLine) {
  // Covers both sources of the reason: fixed sentences for known errors, and the system's own
  // words for a general failure. Those lose their trailing line break; without any words the
  // number is given, as in "error 31".
  struct Case {
    int error;
    const char* system_words;
    std::string reason;
  } cases[] = {
      {usb::ERROR_ACCESS_DENIED, "", platform::device_access_hint("node0")},
      {usb::ERROR_NOT_SUPPORTED, "", "The device node0 is not supported: its reports are not the emulator's 64 bytes."},
      {usb::ERROR_DEVICE_NOT_CONNECTED, "", "The emulator went away before it could be opened: plug it in again."},
      {usb::ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n",
       "The system could not open the emulator: A device attached to the system is not functioning."},
      {usb::ERROR_GEN_FAILURE, "", "The system could not open the emulator: error 31."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Everything is built anew for each case, so the log holds that case's lines alone.
    usb::Usbio usbio(std::make_shared<RefusingBus>(c.error, c.system_words));
    usb::LinkState state;
    usb_test::FakeLinkEvents controls;
    logging::TextLogPane log;
    test_support::RecordingReceiverEvents events(&ui_);
    usb::DeviceLink link(usbio, state, controls, log, ui_, events, [](const std::function<bool()>&, int) { return true; });
    link.OnConnect();
    EXPECT_EQ(usb_test::log_lines(log), (Lines{"共找到1个设备!", "打开设备失败!", c.reason, "请插入USB设备!\n"}));
    EXPECT_EQ(link.device_handle, -1);
  }
}

TEST_F(LinkTest, ButtonDisconnectsAndConnectsAgainWithOneReceiver) {
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.start_up(nullptr);
  h.link.OnConnect();
  EXPECT_EQ(h.lines().back(), "设备关闭成功！");
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::down);
  EXPECT_FALSE(h.controls.transfers);
  EXPECT_FALSE(h.state.link_active);
  h.link.OnConnect();
  EXPECT_EQ(h.lines().back(), "USB设备已打开!");
  EXPECT_TRUE(h.state.link_active);
  EXPECT_EQ(device_->opens, 2);
  // Only the new receiver reads: a report is logged once.
  device_->send({{0, 0x13}, {2, 22}});
  ASSERT_TRUE(pump_until_logged(h, "QEN7705初始化成功!"));
  // Keeps pumping after the first copy has arrived, so that a second receiver would have time to
  // log a duplicate before the lines are counted.
  ui_.pump_for(200);
  const Lines lines = h.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("QEN7705") != std::string::npos; }), 1);
}

// Another emulator coming or going leaves the one in use, and the controls, alone.
TEST_F(LinkTest, SecondEmulatorComingAndGoingLeavesTheLinkAlone) {
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.start_up(&h.source);
  auto second = std::make_shared<ScriptedDevice>();
  bus_->plug("emu2", second);
  // Waits for the arrival to be handled before unplugging, which keeps the last three lines in a
  // known order. Removing an emulator that is not in use adds no new count after its line.
  ASSERT_TRUE(pump_until_logged(h, "共找到2个设备!"));
  bus_->unplug("emu2");
  ASSERT_TRUE(pump_until_logged(h, "USB设备被拔出!"));
  const Lines lines = h.lines();
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{"USB设备被插入!", "共找到2个设备!", "USB设备被拔出!"}));
  EXPECT_TRUE(h.state.link_active);
  EXPECT_TRUE(h.state.receiver_alive);
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::up);
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::up);
  EXPECT_EQ(second->opens, 0);
  EXPECT_EQ(h.link.in_use_name(), "emu");
}

TEST_F(LinkTest, PressWithoutEmulatorAsksForOne) {
  Host& h = host();
  h.link.OnConnect();
  EXPECT_EQ(h.lines(), (Lines{"共找到0个设备!", "请插入USB设备!\n"}));
}

TEST_F(LinkTest, RefusedConnectCommandLeavesTheLinkUpWithoutReceiver) {
  device_->refuse_kind = usb::OUT_IAP;
  bus_->plug("emu", device_);
  Host& h = host();
  h.link.OnConnect();
  EXPECT_EQ(h.lines().back(), "USB通讯错误!\n");
  EXPECT_TRUE(h.state.link_active);
  EXPECT_FALSE(h.state.receiver_alive);
  EXPECT_EQ(h.controls.link, FakeLinkEvents::Link::up);
  // The link counts as up even without a receiver, so the next press closes the device rather than
  // trying to connect again.
  h.link.OnConnect();
  EXPECT_EQ(h.lines().back(), "设备关闭成功！");
}

// The virtual bus with some of its emulators held by programs the OS names, as the hidraw
// bus lists a node another program has locked; or, with no holds given, a bus that knows of no
// hold before the open fails (Windows).
class HeldBus : public usb::DeviceBus {
public:
  // name is compared with the emulator's bus name; program and process are handed on as the
  // holder's identity.
  struct Hold {
    std::string name, program;
    int64_t process;
  };
  HeldBus(std::shared_ptr<usb::VirtualBus> bus, std::vector<Hold> holds) : bus_(std::move(bus)), holds_(std::move(holds)) {}
  std::vector<usb::DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override {
    std::vector<usb::DeviceInfo> devices = bus_->enumerate(vid, pid);
    for (usb::DeviceInfo& d : devices) {
      // Clears any hold the virtual bus reports itself, so only the listed holds are visible in
      // advance. An emulator held by another host but not listed here looks free until its open
      // fails.
      d.held = false;
      for (const Hold& hold : holds_)
        if (usb::emulator_name(d) == hold.name) {
          d.held = true;
          d.holder = hold.program;
          d.holder_process = hold.process;
        }
    }
    return devices;
  }
  // Opening goes to the virtual bus, so a real hold by another host still refuses the open,
  // whatever enumerate said.
  std::unique_ptr<usb::Transport> make_transport(const usb::DeviceInfo& device) override {
    return bus_->make_transport(device);
  }

private:
  std::shared_ptr<usb::VirtualBus> bus_;
  std::vector<Hold> holds_;
};

// Held emulators are passed over with a line naming their holder's class where the OS names
// it; choosing one is refused by the same words.
TEST_F(LinkTest, HeldEmulatorsArePassedOverNamingTheirHolders) {
  auto b = std::make_shared<ScriptedDevice>(), c = std::make_shared<ScriptedDevice>();
  bus_->plug("emuA", device_);
  bus_->plug("emuB", b);
  bus_->plug("emuC", c);
  Host& h = host(std::make_shared<HeldBus>(bus_, std::vector<HeldBus::Hold>{{"emuA", "vuv-burn", 4321}, {"emuB", "vuv", 77}}));
  h.link.start_up(&h.source);
  // Holders are worded by program: vuv-burn by its name, vuv as another VUV. With several
  // emulators present, a last line names the one chosen.
  EXPECT_EQ(h.lines(), (Lines{"共找到3个设备!", "共找到3个设备!", "仿真器emuA已被vuv-burn(进程 4321)占用",
                              "仿真器emuB已被另一个VUV(进程 77)占用", "打开设备成功!", "设备打开正常!\n", "USB设备已打开!",
                              "使用仿真器: emuC"}));
  EXPECT_EQ(h.link.in_use_name(), "emuC");
  EXPECT_EQ(device_->opens + b->opens, 0);

  // Empties the log so that only the lines of choose are compared. The refused choice returns
  // false and keeps emuC in use.
  h.log.set_text("");
  EXPECT_FALSE(h.link.choose("emuA"));
  EXPECT_EQ(h.lines(), (Lines{"仿真器emuA已被vuv-burn(进程 4321)占用，不能使用!"}));
  EXPECT_EQ(h.link.in_use_name(), "emuC");
}

// With one emulator a holder the OS names adds its line; one it does not name leaves the
// sharing violation's lines as they are (ASecondHostGetsTheSharingViolationLines).
TEST_F(LinkTest, TheOnlyEmulatorHeldByANamedProgramSaysWhich) {
  bus_->plug("emu", device_);
  Host& h = host(std::make_shared<HeldBus>(bus_, std::vector<HeldBus::Hold>{{"emu", "vuv-burn", 4321}}));
  Host& holder = host();
  // The holder really opens the emulator through the plain bus. The only emulator is still tried
  // after its holder is named, so that line comes before the usual open failure lines.
  holder.link.OnConnect();
  ASSERT_TRUE(holder.state.link_active);
  h.link.OnConnect();
  EXPECT_EQ(h.lines(), (Lines{"共找到1个设备!", "仿真器emu已被vuv-burn(进程 4321)占用", "打开设备失败：设备已经被打开!",
                              "请插入USB设备!\n", usb::DEVICE_HELD_CAUSE}));
}

// A hold the system tells of only as the open fails is passed over as well: the next emulator
// is opened. With one emulator the failure's lines stay.
TEST_F(LinkTest, AnEmulatorFoundHeldAtTheOpenIsPassedOverForTheNext) {
  auto b = std::make_shared<ScriptedDevice>();
  bus_->plug("emuA", device_);
  Host& holder = host();
  holder.link.OnConnect();
  ASSERT_EQ(holder.link.in_use_name(), "emuA");
  // Plugged in after the holder has connected, so the holder is certain to have emuA and emuB is
  // left free.
  bus_->plug("emuB", b);

  // With no holds listed, emuA looks free and is tried first. Its failed open gives the line about
  // an unnamed program, and the link goes on to emuB.
  Host& h = host(std::make_shared<HeldBus>(bus_, std::vector<HeldBus::Hold>{}));
  h.link.OnConnect();
  EXPECT_EQ(h.lines(), (Lines{"共找到2个设备!", "仿真器emuA已被另一个程序占用", "打开设备成功!", "设备打开正常!\n", "USB设备已打开!",
                              "使用仿真器: emuB"}));
  EXPECT_EQ(h.link.in_use_name(), "emuB");
  EXPECT_EQ(holder.link.in_use_name(), "emuA");
}

}  // namespace
