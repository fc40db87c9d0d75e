// The model behind the host's USB library: in this process on the virtual bus, and as a
// vuv-emu process on its socket.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "emulator_fixture.h"
#include "model/chip_file.h"
#include "model/usb_device.h"
#include "usb/commands.h"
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
    dir_ = test_support::make_temp_dir("vuv-emu-test-");
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    test_support::set_runtime_dir(dir_);
  }
  void TearDown() override {
    child_.kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Starts vuv-emu (its stderr into stderr_file when given) and waits until its device
  // answers, or it has ended.
  bool start(const std::vector<std::string>& args, const std::string& stderr_file = "") {
    if (!child_.start(VUV_EMU_PROGRAM, args, "", stderr_file)) return false;
    bus = std::make_shared<usb::VirtualBus>(usb::emulator_socket_dir());
    for (int i = 0; i < 300; ++i) {
      if (!bus->socket_devices().empty()) return true;
      if (std::optional<int> code = child_.wait(0)) {
        exit_code_ = *code;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::optional<int> exit_code_;  // how the child ended when start() saw it end
  std::string dir_;
  test_support::ChildProcess child_;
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

  child_.kill();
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

// Windows sends a console program no SIGTERM; Ctrl+C and Ctrl+Break stop vuv-emu there.
#ifndef _WIN32
TEST_F(VuvEmuProcess, StopsOnSigterm) {
  ASSERT_TRUE(start({"--name", "term-emu"}));
  child_.send_signal(SIGTERM);
  EXPECT_EQ(child_.wait(), 0);
  EXPECT_TRUE(bus->socket_devices().empty());
}

// It used to run on for ever: its end waited for the state lock that an unpaced run kept.
TEST_F(VuvEmuProcess, StopsOnSigtermWithinASecondWhileItsTargetRuns) {
  ASSERT_TRUE(start({"--name", "busy-term", "--chip-mode", "2K", "--chip-positions", "0"}));
  UsbioHost host(bus);
  ASSERT_EQ(host.connect(), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{27, 35}));
  // addlw 1, nop, goto 0: three instructions a turn, so that WREG moves between two slices of
  // any power-of-two length.
  Program loop = make_program(P2K_1, 7);
  std::fill(loop.words.begin(), loop.words.end(), uint16_t(0x3FFF));
  loop.words[0] = 0x3E01;
  loop.words[1] = 0x0000;
  loop.words[2] = 0x2800;
  ASSERT_EQ(codes(burn(host, loop)).back(), emu::ST_IFEN_VERIFIED);
  ASSERT_EQ(host.qen_write({0x14}), 0);  // run
  EXPECT_EQ(codes(host.reports().take(1)), Codes{9});
  auto wreg = [&] {
    EXPECT_EQ(host.qen_write({0x0C}), 0);
    const auto replies = host.reports().take(1);
    return replies.empty() ? -1 : int(replies[0][6]);
  };
  const int first = wreg();
  int now = first;
  for (int i = 0; i < 200 && now == first; ++i) now = wreg();
  ASSERT_NE(now, first) << "the target runs";
  child_.send_signal(SIGTERM);
  EXPECT_EQ(child_.wait(1000), std::optional<int>(0)) << "not ended within 1 s of SIGTERM";
}

// With --json every line vuv-emu prints is a JSON object, the target's state on SIGUSR1 too.
TEST_F(VuvEmuProcess, Sigusr1SaysTheTargetsStateAsJsonWithJson) {
  const std::string out = dir_ + "/out.jsonl";
  ASSERT_TRUE(child_.start(VUV_EMU_PROGRAM, {"--name", "state", "--json"}, out));
  auto lines = [&] {
    std::ifstream in(out);
    std::vector<std::string> read;
    for (std::string line; std::getline(in, line);) read.push_back(line);
    return read;
  };
  for (int i = 0; i < 300 && lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  child_.send_signal(SIGUSR1);
  for (int i = 0; i < 300 && lines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> said = lines();
  ASSERT_EQ(said.size(), 2u);
  for (const std::string& line : said) EXPECT_EQ(line.rfind("{\"schema\":1,\"tool\":\"vuv-emu\",", 0), 0u) << line;
  EXPECT_EQ(said[1], R"({"schema":1,"tool":"vuv-emu","event":"target","device":"state","state":"halted","pc":0,"cycles":0})");
}

TEST_F(VuvEmuProcess, Sigusr2SwapsTheChipTellsTheHostAndKeepsTheOneTakenOut) {
  const std::string kept = dir_ + "/kept";
  ASSERT_TRUE(start({"--name", "socket", "--keep-removed", kept, "--chips", "not_blank=2"}));
  UsbioHost host(bus);
  ASSERT_EQ(host.connect(), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{27, 35}));
  const Program program = make_program(P2K_0, 9);
  ASSERT_EQ(codes(burn(host, program)).back(), emu::ST_IFEN_VERIFIED);

  child_.send_signal(SIGUSR2);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{emu::ST_CHIP_REMOVED, emu::ST_CHIP_INSERTED}));
  const auto check = usb::blank_check_command(P2K_0.burn_offset, P2K_0.otp_size);
  ASSERT_EQ(host.qen_write({check.begin(), check.end()}), 0);
  EXPECT_EQ(codes(host.reports().take(1)), Codes{emu::ST_BLANK_CHECK_FAILED}) << "the scenario's second chip came burned";

  emu::OtpChip first;
  std::string error;
  ASSERT_EQ(emu::load_chip_file(kept + "/socket-chip-0001.txt", first, &error), emu::ChipFileResult::Loaded) << error;
  EXPECT_TRUE(std::equal(program.words.begin(), program.words.begin() + P2K_0.otp_size, first.main.begin()));
}
#endif

// The answers a host never read used to wait for the next host, which took them for its own
// (a burn then met "not ready"); pieces of an unfinished block filled the next host's holes.
TEST_F(VuvEmuProcess, TheNextHostHearsOnlyItsOwnAnswers) {
  ASSERT_TRUE(start({"--name", "turns", "--report-time", "20", "--chip-mode", "2K", "--chip-positions", "0"}));
  {
    usb::Usbio gone(bus);
    const uint32_t count = gone.USBIO_GetDeviceCount();
    ASSERT_NE(count & 0xFF, 0u);
    ASSERT_NE(gone.USBIO_OpenDevice(int(count >> 8)), -1);
    const uint8_t read_registers[] = {0x0A};  // twelve answers, 20 ms each
    ASSERT_EQ(gone.USBIO_QEN_WRITE(0, 1, read_registers), 0);
    // All but the last piece of a 2K block (sixteen pieces).
    const uint8_t piece[256] = {};
    for (uint16_t at = 0; at < 15 * 256; at += 256) ASSERT_EQ(gone.USBIO_OTP_SEND(at, sizeof piece, piece), 0);
  }  // gone without reading
  UsbioHost next(bus);
  ASSERT_EQ(next.connect(), 0);
  EXPECT_EQ(codes(next.reports().take(2)), (Codes{27, 35}));
  EXPECT_EQ(next.qen_write({0x0D}), 0);  // read PC
  EXPECT_EQ(codes(next.reports().take(1)), Codes{5});
  Report r;
  EXPECT_FALSE(next.reports().next(r, 300)) << "a report of the host before: code " << int(r[2]);
  // The block it began is not the next host's: a burn command after only the last piece finds
  // the others missing.
  ASSERT_EQ(next.qen_write({0x18}), 0);
  EXPECT_EQ(codes(next.reports().take(1)), Codes{38});
  const uint8_t piece[256] = {};
  ASSERT_EQ(next.otp_send(15 * 256, piece, sizeof piece), 0);
  ASSERT_EQ(next.qen_write({0x19, 0x00, 0x04, 0x00, 0x08}), 0);  // 2,048 words at position 1
  EXPECT_EQ(codes(next.reports().take(1)), Codes{41});
}

TEST_F(VuvEmuProcess, RefusesABadScenario) {
  const std::string bad = scenario_file("bad.ini", "[chip]\nmode = 4K\npositions = 5\n");
  test_support::ChildProcess child;
  ASSERT_TRUE(child.start(VUV_EMU_PROGRAM, {bad}));
  EXPECT_EQ(child.wait(), 3);  // an input fault (docs/cli.md)
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// File modes are POSIX's; on Windows the pipe's own access list keeps others out.
#ifndef _WIN32
TEST_F(VuvEmuProcess, SocketFolderAndSocketAreThisUsersAlone) {
  const std::string socket_dir = usb::emulator_socket_dir();
  ASSERT_TRUE(std::filesystem::create_directory(socket_dir));
  ::chmod(socket_dir.c_str(), 0755);
  const std::string errors = dir_ + "/stderr.txt";
  EXPECT_FALSE(start({"--name", "open-folder"}, errors)) << "a folder others may read and enter is refused";
  EXPECT_EQ(exit_code_, 1);
  EXPECT_NE(file_text(errors).find("is not a private folder of this user"), std::string::npos) << file_text(errors);

  ::chmod(socket_dir.c_str(), 0700);
  // The trace and the chip file hold the program: they used to be made 0644.
  const std::string trace = dir_ + "/trace.jsonl", chip_file = dir_ + "/chip.txt";
  const mode_t before = ::umask(0);
  const bool started = start({"--name", "umask0", "--trace", trace, "--chip-mode", "2K", "--chip-positions", "0",
                              "--chip-file", chip_file});
  ::umask(before);
  ASSERT_TRUE(started);
  UsbioHost host(bus);
  ASSERT_EQ(host.connect(), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{27, 35}));
  EXPECT_EQ(codes(burn(host, make_program(P2K_1, 5))), (Codes{38, 40, 42, 44, 46}));
  for (const std::string& file : {socket_dir + "/umask0.sock", trace, chip_file}) {
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file << " with umask 0";
  }
}
#endif

// One server thread used to wait 500 ms for each client's hello, longer than a host's probe
// waits (300 ms): a client that said nothing made the device look unplugged.
TEST_F(VuvEmuProcess, SilentClientsDelayNeitherAProbeNorTheHolder) {
  ASSERT_TRUE(start({"--name", "busy"}));
  const std::string socket = usb::emulator_socket_dir() + "/busy.sock";
  UsbioHost host(bus);
  ASSERT_EQ(host.connect(), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{27, 35}));

  std::vector<platform::LocalSocket> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(platform::LocalSocket::connect(socket));
    ASSERT_TRUE(silent.back().is_open());
  }
  for (int i = 0; i < 3; ++i) {
    const usb::Probe probe = usb::probe_emulator_socket(socket);
    ASSERT_TRUE(probe.answer) << "probe " << i << " met no answer";
    EXPECT_TRUE(probe.answer->held);
  }
  EXPECT_EQ(host.qen_write({0x0C}), 0);  // read WREG
  EXPECT_EQ(codes(host.reports().take(1)), Codes{4}) << "the holder is served meanwhile";
}

#ifndef _WIN32
// 200 sockets that take a connection and never answer, some of them with their backlog full
// as a stopped vuv-emu's is, beside one live device and a stopped vuv-emu: every scan finds the
// live device and ends within one probe round (300 ms); the guard below is only far above it.
TEST_F(VuvEmuProcess, ManySilentAndStoppedServersHoldNoScanPastItsDeadline) {
  ASSERT_TRUE(start({"--name", "live"}));
  test_support::ChildProcess stopped;
  ASSERT_TRUE(stopped.start(VUV_EMU_PROGRAM, {"--name", "stopped"}));
  const std::string socket_dir = usb::emulator_socket_dir();
  for (int i = 0; i < 300 && !std::filesystem::exists(socket_dir + "/stopped.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stopped.send_signal(SIGSTOP);

  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_dir + "/silent" + std::to_string(i) + ".sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ASSERT_EQ(::listen(fd, i % 2 ? 64 : 0), 0);
    silent.push_back(fd);
  }
  for (int scan = 0; scan < 6; ++scan) {
    auto devices = std::async(std::launch::async, [&] { return bus->scan_sockets().devices; });
    if (devices.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "scan %d did not end\n", scan);
      std::_Exit(1);  // the scanning thread is stuck: nothing else can end this test
    }
    const auto found = devices.get();
    ASSERT_EQ(found.size(), 1u) << "scan " << scan;
    EXPECT_NE(found[0].info.path.find("VIRTUAL&SOCKET&live"), std::string::npos);
  }
  for (int fd : silent) ::close(fd);
  stopped.send_signal(SIGCONT);
}
#endif

// The device's refusal of a call used to stay in vuv-emu: the host's call succeeded.
TEST_F(VuvEmuProcess, RefusedCallsFailOnTheHostAsInProcess) {
  const struct {
    const char* flag;
    int connect_result;
  } cases[] = {{"--fail-uart", 1}, {"--fail-connect", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    ASSERT_TRUE(start({"--name", std::string("fail") + c.flag, c.flag}));
    UsbioHost host(bus);
    EXPECT_EQ(host.connect(), c.connect_result);
    child_.kill();
  }
}

TEST_F(VuvEmuProcess, AChipFileThatCannotBeSavedIsSaidOnce) {
  const std::string errors = dir_ + "/stderr.txt";
  const std::string chip_file = dir_ + "/no-such-folder/chip.txt";
  ASSERT_TRUE(start({"--name", "unsaved", "--chip-mode", "2K", "--chip-positions", "0", "--chip-file", chip_file}, errors));
  UsbioHost host(bus);
  ASSERT_EQ(host.connect(), 0);
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{27, 35}));
  EXPECT_EQ(codes(burn(host, make_program(P2K_1, 5))), (Codes{38, 40, 42, 44, 46})) << "the burn itself is the chip's";
  const std::string text = file_text(errors);
  // The system's reason (its words differ between systems) ends the one line.
  const std::string line = "virtual emulator: chip file not saved: " + chip_file + ".new: cannot be written: ";
  EXPECT_TRUE(text.starts_with(line)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line for the failing saves of one burn\n" << text;
}

}  // namespace
}  // namespace emu_test
