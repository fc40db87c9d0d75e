// The model behind the host's USB library: in this process on the virtual bus, and as a
// vuv-emu process on its socket.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulator_fixture.h"
#include "model/usb_device.h"
#include "usb/socket_link.h"
#include "usb/usbio.h"
#include "usb/virtual_bus.h"

extern char** environ;

namespace emu_test {
namespace {

using Codes = std::vector<uint8_t>;

// The host's side through the library, with a receiver thread like the host's.
class UsbioHost : public HostCalls {
public:
  explicit UsbioHost(std::shared_ptr<usb::DeviceBus> bus) : usbio(std::move(bus)) {}
  ~UsbioHost() override {
    receiving_ = false;
    if (receiver_.joinable()) receiver_.join();
  }
  // The connect steps: open, LED, UART, connect command; then the receiver starts.
  int connect() {
    const uint32_t count = usbio.USBIO_GetDeviceCount();
    if ((count & 0xFF) == 0) return -2;
    if (usbio.USBIO_OpenDevice(int(count >> 8)) == -1) return -1;
    usbio.USBIO_SET_LED(1, 0);
    if (usbio.USBIO_UART_CONFIG(9) != 0) return 1;
    if (usbio.USBIO_QEN_IAP(8, 0, 0, 0) != 0) return 2;
    receiving_ = true;
    receiver_ = std::thread([this] {
      uint8_t buffer[65], spare = 0;
      while (receiving_)
        if (usbio.USBIO_OTP_RECV(&spare, buffer) == 0) {
          Report r;
          std::copy(buffer, buffer + r.size(), r.begin());
          queue_.deliver(r);
        }
    });
    return 0;
  }
  int qen_write(const std::vector<uint8_t>& b) override { return usbio.USBIO_QEN_WRITE(0, int(b.size()), b.data()); }
  int otp_send(uint16_t offset, const uint8_t* data, int length) override {
    return usbio.USBIO_OTP_SEND(offset, size_t(length), data);
  }
  int qen_iap(int code, uint16_t w1, uint16_t w2, uint16_t w3) override {
    return usbio.USBIO_QEN_IAP(uint8_t(code), w1, w2, w3);
  }
  ReportQueue& reports() override { return queue_; }

  usb::Usbio usbio;

private:
  ReportQueue queue_;
  std::atomic<bool> receiving_{false};
  std::thread receiver_;
};

std::string scenario_file(const std::string& name, const std::string& text) {
  const std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

std::unique_ptr<emu::PluggedEmulator> plug(const std::shared_ptr<usb::VirtualBus>& bus, const std::string& text) {
  std::string error;
  auto plugged = emu::PluggedEmulator::plug(bus, scenario_file("usb_scenario.ini", text), "", &error);
  EXPECT_TRUE(plugged) << error;
  return plugged;
}

TEST(UsbDevice, BurnThroughTheLibraryIsReadBackFromTheChip) {
  auto bus = std::make_shared<usb::VirtualBus>("");
  auto plugged = plug(bus, "[chip]\nmode = 4K\npositions = 0\n");
  UsbioHost host(bus);
  ASSERT_EQ(host.connect(), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{27, 35}));

  const Program p = make_program(P4K_1, 21);
  EXPECT_EQ(codes(burn(host, p)), (Codes{38, 40, 42, 44, 46}));
  const emu::OtpChip chip = plugged->model().chip();
  EXPECT_TRUE(std::equal(p.words.begin(), p.words.begin() + 4096, chip.main.begin() + 0x1000));
  EXPECT_EQ(chip.used, 0b11);

  const auto refused = burn(host, make_program(P4K_1, 22));
  EXPECT_EQ(codes(refused), Codes{30});
}

TEST(UsbDevice, ConnectFaultsMeetTheHostWhereItLooks) {
  const struct {
    const char* scenario;
    int connect_result;
    int system_error;
  } cases[] = {
      {"[faults]\nrefuse_open = yes\n", -1, usb::ERROR_SHARING_VIOLATION},
      {"[faults]\nfail_uart = yes\n", 1, 0},
      {"[faults]\nfail_connect = yes\n", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto bus = std::make_shared<usb::VirtualBus>("");
    auto plugged = plug(bus, c.scenario);
    UsbioHost host(bus);
    EXPECT_EQ(host.connect(), c.connect_result);
    EXPECT_EQ(host.usbio.last_system_error(), c.system_error);
  }
}

TEST(UsbDevice, ASecondHostIsRefusedWhileTheFirstHoldsIt) {
  auto bus = std::make_shared<usb::VirtualBus>("");
  auto plugged = plug(bus, "");
  UsbioHost first(bus), second(bus);
  ASSERT_EQ(first.connect(), 0);
  EXPECT_EQ(second.connect(), -1);
  EXPECT_EQ(second.usbio.last_system_error(), usb::ERROR_SHARING_VIOLATION);
}

TEST(UsbDevice, UnplugAfterPiecesTakesTheDeviceOffTheBus) {
  auto bus = std::make_shared<usb::VirtualBus>("");
  std::mutex mutex;
  std::vector<bool> events;
  bus->set_listener([&](bool arrived, const usb::DeviceInfo&) {
    std::lock_guard lock(mutex);
    events.push_back(arrived);
  });
  auto plugged = plug(bus, "[faults]\nunplug_after_pieces = 3\n");
  UsbioHost host(bus);
  ASSERT_EQ(host.connect(), 0);
  host.reports().take(2);
  const auto answered = burn(host, make_program(P8K, 1), {-1, 300});
  EXPECT_EQ(codes(answered), Codes{38});
  // The removal reaches the listener after the host's session has ended.
  auto removed = [&] {
    std::lock_guard lock(mutex);
    return events.size() == 2;
  };
  for (int i = 0; i < 100 && (host.usbio.USBIO_IsConnected() || !removed()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.usbio.USBIO_IsConnected(), 0);
  EXPECT_EQ(host.usbio.USBIO_GetDeviceCount() & 0xFF, 0u);
  bus->set_listener(nullptr);
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, (std::vector<bool>{true, false}));
}

TEST(UsbDevice, PiecesCutIntoFragmentsAreJoinedAgain) {
  auto device = std::make_shared<emu::UsbDevice>(device_for(""));
  ReportQueue ignore;
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  const auto fragments = usb::encode_otp_piece(0x300, data.data(), data.size());
  ASSERT_EQ(fragments.size(), 4u);
  for (const auto& f : fragments) EXPECT_TRUE(device->on_output_report(f));
  // A fragment out of order breaks the piece.
  EXPECT_FALSE(device->on_output_report(fragments[2]));
  EXPECT_FALSE(device->on_output_report(usb::encode_qen_write(1, data.data(), 1)));
}

// A host's sink that holds the first report it is given until the test lets it go.
class HeldSink : public usb::InputReportSink {
public:
  void send_input(const usb::Report&) override {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    inside_ = false;
  }
  bool wait_inside() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return inside_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
};

// Once the host's close has returned, the device no longer touches the host's sink, which the
// host may then destroy (an in-process port does, when it is unplugged).
TEST(UsbDevice, CloseWaitsForAReportOnItsWayToTheHost) {
  auto device = std::make_shared<emu::UsbDevice>(device_for(""));
  auto sink = std::make_unique<HeldSink>();
  device->on_open(*sink);
  const uint8_t read_wreg[] = {0x0C};
  EXPECT_TRUE(device->on_output_report(usb::encode_qen_write(0, read_wreg, 1)));
  ASSERT_TRUE(sink->wait_inside());
  std::atomic<bool> closed{false};
  std::thread host([&] {
    device->on_close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed) << "close returned while the report was being handed over";
  sink->release();
  host.join();
  EXPECT_FALSE(sink->inside());
}

// vuv-emu as its own process, in a runtime folder of the test's own.
class VuvEmuProcess : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vuv-emu-test-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool start(std::vector<std::string> args) {
    args.insert(args.begin(), VUV_EMU_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VUV_EMU_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return false;
    bus = std::make_shared<usb::VirtualBus>(usb::emulator_socket_dir());
    for (int i = 0; i < 300; ++i) {
      if (!bus->socket_devices().empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::shared_ptr<usb::VirtualBus> bus;
};

TEST_F(VuvEmuProcess, ConnectsBurnsTracesAndIsGoneWhenKilled) {
  const std::string trace = temp_path("vuv_emu_trace.jsonl");
  std::remove(trace.c_str());
  ASSERT_TRUE(start({"--name", "test-emu", "--trace", trace, "--chip-mode", "2K", "--chip-positions", "0"}));
  const auto devices = bus->socket_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(devices[0].path.find("VIRTUAL&SOCKET&test-emu"), std::string::npos);

  UsbioHost host(bus), other(bus);
  ASSERT_EQ(host.connect(), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{27, 35}));
  EXPECT_EQ(other.connect(), -1);
  EXPECT_EQ(other.usbio.last_system_error(), usb::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(codes(burn(host, make_program(P2K_1, 5))), (Codes{38, 40, 42, 44, 46}));

  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  for (int i = 0; i < 100 && host.usbio.USBIO_IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.usbio.USBIO_IsConnected(), 0);
  EXPECT_TRUE(bus->socket_devices().empty());

  std::ifstream in(trace);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("{\"t\":", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_GT(lines, 20);
}

TEST_F(VuvEmuProcess, StopsOnSigtermAndRefusesABadScenario) {
  ASSERT_TRUE(start({"--name", "term-emu"}));
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(bus->socket_devices().empty());

  const std::string bad = scenario_file("bad.ini", "[chip]\nmode = 4K\npositions = 5\n");
  std::vector<std::string> args = {VUV_EMU_PROGRAM, bad};
  std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, VUV_EMU_PROGRAM, nullptr, nullptr, argv.data(), environ), 0);
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
}  // namespace emu_test
