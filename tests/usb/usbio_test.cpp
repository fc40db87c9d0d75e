/*
 * Checks usb::Usbio from both ends: the test makes the library calls, and a ScriptedDevice records
 * the reports that arrive and sends others on demand. One fixture plugs that device straight into
 * a VirtualBus, the other puts it behind an EmulatorSocketServer in a temporary folder that the
 * bus searches. A device has to be opened before reports can pass, and a second Usbio on the same
 * bus plays the rival holder. The remaining tests cover the socket's greeting frames and file
 * names, and the bus that make_usb_environment builds.
 */
#include <gtest/gtest.h>

#include "child_process.h"

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/device_lock.h"
#include "model/emulator_socket_server.h"
#include "usb/socket_link.h"
#include "usb/usb_environment.h"
#include "usb/usbio.h"
#include "usb/virtual_bus.h"
#include "usb_fakes.h"

namespace {

using usb::Report;
using usb_test::ScriptedDevice;

// The rest of the report is zero, so comparing with a whole Report also checks that a call leaves
// the unused bytes clear. The head must fit in a Report.
Report bytes(std::initializer_list<uint8_t> head) {
  Report r{};
  std::copy(head.begin(), head.end(), r.begin());
  return r;
}

// A private socket folder per test.
class SocketDir {
public:
  SocketDir() {
    path_ = test_support::make_temp_dir("vuv-usb-test-");
  }
  ~SocketDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// What a device made of the OTP data reports it was sent: the block bytes, and whether every
// piece arrived whole and in order before the next began.
struct Reassembly {
  // Zero-filled, so a test can tell written bytes from untouched ones only if it sends nonzero
  // data.
  std::vector<uint8_t> block = std::vector<uint8_t>(0x2000, 0);
  bool pieces_contiguous = true;
  // Counts only the pieces whose last fragment arrived.
  int pieces = 0;
};

// Follows the position the next fragment must have. A 256-byte piece has to come as 0, 56, 112,
// 168 and 224; the last carries 32 bytes, 224 + 32 reaches the length, and the expected position
// returns to 0 for the next piece.
Reassembly reassemble(const std::vector<Report>& reports) {
  Reassembly out;
  size_t expect_fragment = 0;
  for (const Report& r : reports) {
    // Other kinds of report are passed over, so one lying between two fragments does not count as
    // a break.
    if (r[0] != usb::OUT_OTP_DATA) continue;
    // Byte 1 is the number of data bytes in this report, then come three words, low byte first:
    // the piece's place in the block, its whole length, and this fragment's position within it.
    // The data starts at byte 8.
    const size_t m = r[1], offset = usb::le16(&r[2]), length = usb::le16(&r[4]), fragment = usb::le16(&r[6]);
    if (fragment != expect_fragment) out.pieces_contiguous = false;
    // Data that would fall beyond the 0x2000 bytes of the block is dropped.
    for (size_t i = 0; i < m && offset + fragment + i < out.block.size(); ++i) out.block[offset + fragment + i] = r[8 + i];
    expect_fragment = fragment + m;
    if (expect_fragment == length) {
      expect_fragment = 0;
      ++out.pieces;
    }
  }
  // A position still pending means that the last piece was cut short.
  if (expect_fragment) out.pieces_contiguous = false;
  return out;
}

class UsbioTest : public ::testing::Test {
protected:
  // Plugged in but not opened, so that a test can also try calls while nothing is held.
  void SetUp() override { bus_->plug("emu", device_); }

  std::shared_ptr<usb::VirtualBus> bus_ = std::make_shared<usb::VirtualBus>("");
  std::shared_ptr<ScriptedDevice> device_ = std::make_shared<ScriptedDevice>();
  usb::Usbio usbio_{bus_};
};

TEST_F(UsbioTest, EachCallIsLaidOutAsTheProtocolSays) {
  ASSERT_EQ(usbio_.USBIO_GetDeviceCount(), 1u);
  ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
  const uint8_t burn[] = {0x19, 0x00, 0x06, 0x00, 0x04};
  std::vector<uint8_t> piece(256);
  // Since 7 is odd, the 256 values all differ modulo 256, so a fragment taken from the wrong place
  // cannot match by chance.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t(i * 7);

  EXPECT_EQ(usbio_.USBIO_SET_LED(1, 0), 0);
  EXPECT_EQ(usbio_.USBIO_UART_CONFIG(9), 0);
  EXPECT_EQ(usbio_.USBIO_QEN_IAP(5, 0x0800, 0x0800, 0xBEEF), 0);
  EXPECT_EQ(usbio_.USBIO_QEN_WRITE(0, 5, burn), 0);
  EXPECT_EQ(usbio_.USBIO_OTP_SEND(0x0100, piece.size(), piece.data()), 0);
  EXPECT_EQ(usbio_.USBIO_OTP_SEND(0, 64, piece.data()), 0);

  const std::vector<Report> got = device_->received();
  // Four single reports, five fragments for the 256-byte piece and two for the 64-byte one.
  ASSERT_EQ(got.size(), 4u + 5u + 2u);
  EXPECT_EQ(got[0], bytes({0x01, 1, 0}));
  EXPECT_EQ(got[1], bytes({0x02, 9}));
  // Words go low byte first: 0x0800 as 00 08 and 0xBEEF as EF BE.
  EXPECT_EQ(got[2], bytes({0x03, 5, 0x00, 0x08, 0x00, 0x08, 0xEF, 0xBE}));
  EXPECT_EQ(got[3], bytes({0x04, 0, 5, 0x19, 0x00, 0x06, 0x00, 0x04}));
  // A 256-byte piece: five reports of 56, 56, 56, 56 and 32 bytes.
  const uint8_t fragment_sizes[] = {56, 56, 56, 56, 32};
  for (size_t i = 0; i < 5; ++i) {
    const Report& r = got[4 + i];
    EXPECT_EQ(r[0], 0x05);
    EXPECT_EQ(r[1], fragment_sizes[i]);
    EXPECT_EQ(usb::le16(&r[2]), 0x0100);
    EXPECT_EQ(usb::le16(&r[4]), 256);
    EXPECT_EQ(usb::le16(&r[6]), 56 * i);
    // Only the first byte of each fragment is compared here; the reassembly below compares the
    // whole piece.
    EXPECT_EQ(r[8], piece[56 * i]);
  }
  // 64 bytes split into 56 and 8, the second fragment starting at position 56.
  EXPECT_EQ(got[9][1], 56);
  EXPECT_EQ(got[10][1], 8);
  EXPECT_EQ(got[10][6], 56);

  // Takes only the five reports of the first piece, got[4] to got[8].
  Reassembly block = reassemble({got.begin() + 4, got.begin() + 9});
  EXPECT_TRUE(block.pieces_contiguous);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), block.block.begin() + 0x100));
}

TEST_F(UsbioTest, BadArgumentsAndMissingDeviceFailWithoutSending) {
  const uint8_t cmd[8] = {0x0C};
  // One byte more than the 256 that the test above sends successfully.
  std::vector<uint8_t> big(257);
  EXPECT_NE(usbio_.USBIO_QEN_WRITE(0, 1, cmd), 0) << "nothing is open";
  ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
  // Lengths 0 and 8 are refused, as is a first argument of 1 with a valid length. The buffer holds
  // 8 bytes, so even the longest attempt stays inside it.
  EXPECT_NE(usbio_.USBIO_QEN_WRITE(0, 0, cmd), 0);
  EXPECT_NE(usbio_.USBIO_QEN_WRITE(0, 8, cmd), 0);
  EXPECT_NE(usbio_.USBIO_QEN_WRITE(1, 1, cmd), 0);
  EXPECT_NE(usbio_.USBIO_OTP_SEND(0, big.size(), big.data()), 0);
  // An empty piece succeeds without a report, and its data pointer may be null.
  EXPECT_EQ(usbio_.USBIO_OTP_SEND(0, 0, nullptr), 0);
  // Covers every call so far, including the write made before the device was opened.
  EXPECT_TRUE(device_->received().empty());

  // The device refuses by byte 0 alone, so the write that follows, being of another kind, still
  // succeeds: a refusal does not close the device.
  device_->refuse_kind = usb::OUT_UART_CONFIG;
  EXPECT_NE(usbio_.USBIO_UART_CONFIG(9), 0) << "a refused report fails the call";
  EXPECT_EQ(usbio_.USBIO_QEN_WRITE(0, 1, cmd), 0);
}

TEST_F(UsbioTest, ReceiveFillsTheBufferAndReportsNothingWhenClosedOrUnplugged) {
  ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
  uint8_t buffer[65];
  // Filled with ones so that the zero expected in byte 64 must have been written by the call.
  std::memset(buffer, 0xFF, sizeof buffer);
  uint8_t spare = 0x5A;
  device_->send({{0, 0x13}, {2, 27}, {63, 0x44}});
  ASSERT_EQ(usbio_.USBIO_OTP_RECV(&spare, buffer), 0);
  EXPECT_EQ(buffer[0], 0x13);
  EXPECT_EQ(buffer[2], 27);
  EXPECT_EQ(buffer[63], 0x44);
  EXPECT_EQ(buffer[64], 0) << "byte 64 is never report data";
  EXPECT_EQ(spare, 0x5A);

  // An empty queue also gives a nonzero result, so that result alone does not mean the device is
  // gone; USBIO_IsConnected tells the two apart.
  EXPECT_NE(usbio_.USBIO_OTP_RECV(&spare, buffer), 0) << "nothing came";

  EXPECT_EQ(usbio_.USBIO_CloseDevice(0), 0);
  EXPECT_NE(usbio_.USBIO_OTP_RECV(nullptr, buffer), 0);
  EXPECT_EQ(usbio_.USBIO_IsConnected(), 0);

  ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
  bus_->unplug("emu");
  EXPECT_NE(usbio_.USBIO_OTP_RECV(nullptr, buffer), 0);
  EXPECT_EQ(usbio_.USBIO_IsConnected(), 0) << "a device that went away is not held";
  EXPECT_NE(usbio_.USBIO_SET_LED(1, 0), 0);
  // The path of the device last opened can still be read after the device is lost.
  EXPECT_EQ(usbio_.USBIO_GetDevicePathNameNew(), usb::local_device_path("emu", 0x03EC, 0x0206));
}

TEST_F(UsbioTest, SendsFromSeveralThreadsWhileReceivingKeepEachPieceWhole) {
  ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
  std::atomic<bool> stop{false};
  // Receives for as long as the senders run, to show that reading neither blocks nor disturbs
  // them. The device sends nothing, so the results are ignored.
  std::thread receiver([&] {
    uint8_t b[65];
    while (!stop) usbio_.USBIO_OTP_RECV(nullptr, b);
  });
  constexpr int THREADS = 4, PIECES = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t] {
      // Each thread fills its own 256 bytes of the block with its own nonzero value: thread 0
      // writes 1 from offset 0, thread 3 writes 4 from offset 768.
      std::vector<uint8_t> piece(256, uint8_t(t + 1));
      for (int i = 0; i < PIECES; ++i) {
        EXPECT_EQ(usbio_.USBIO_OTP_SEND(uint16_t(t * 256), piece.size(), piece.data()), 0);
        // A short command between pieces gives the other threads' fragments more to mix with;
        // reassemble skips it.
        const uint8_t step[] = {0x13};
        EXPECT_EQ(usbio_.USBIO_QEN_WRITE(0, 1, step), 0);
      }
    });
  }
  // The senders finish before stop is set, so the receiver is running during all of the sends.
  for (auto& s : senders) s.join();
  stop = true;
  receiver.join();
  Reassembly result = reassemble(device_->received());
  // Were two pieces interleaved, a fragment at 0 would turn up where 56 was expected, and the flag
  // would fall.
  EXPECT_TRUE(result.pieces_contiguous);
  EXPECT_EQ(result.pieces, THREADS * PIECES);
  // The last byte of each area shows that its final fragment landed: for thread 2 that is offset
  // 767, holding 3.
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(result.block[size_t(t) * 256 + 255], t + 1);
}

TEST_F(UsbioTest, SecondHolderGetsTheSharingViolation) {
  usb::Usbio other(bus_);
  ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
  EXPECT_EQ(other.USBIO_GetDeviceCount(), 1u) << "index 0 even though the only device is held";
  // A successful open returns the index it was given, a failed one -1, with the reason in
  // last_system_error.
  EXPECT_EQ(other.USBIO_OpenDevice(0), -1);
  EXPECT_EQ(other.last_system_error(), usb::ERROR_SHARING_VIOLATION);
  // This object holds nothing, and the check after it shows that the call did not release the
  // other one's hold.
  EXPECT_EQ(other.USBIO_CloseDevice(-1), 1) << "closing nothing does nothing";
  EXPECT_EQ(usbio_.USBIO_IsConnected(), 1);
  EXPECT_EQ(usbio_.USBIO_CloseDevice(0), 0);
  EXPECT_EQ(other.USBIO_OpenDevice(0), 0);
  // A successful open clears the error left by the failed one.
  EXPECT_EQ(other.last_system_error(), 0);
}

TEST_F(UsbioTest, CountGivesTheIndexOfTheFirstDeviceNotHeld) {
  bus_->plug("emu2", std::make_shared<ScriptedDevice>());
  bus_->plug("mouse", std::make_shared<ScriptedDevice>(), 0x046D, 0xC52B);
  ASSERT_EQ(usbio_.USBIO_GetDeviceCount(), 2u) << "another vendor's device is not counted";
  usb::Usbio other(bus_);
  ASSERT_EQ(other.USBIO_OpenDevice(0), 0);
  // The low byte is the number of devices and the next byte an index: 2 | 1 << 8 is 0x102, two
  // devices with the second one free. A held device still counts.
  EXPECT_EQ(usbio_.USBIO_GetDeviceCount(), 2u | (1u << 8));
}

TEST_F(UsbioTest, CountPointsAtThePreferredDeviceOnlyWhenItIsThereAndFree) {
  bus_->plug("emu2", std::make_shared<ScriptedDevice>());
  bus_->plug("emu3", std::make_shared<ScriptedDevice>());
  usbio_.set_preferred("emu3");
  // 3 | 2 << 8 is 0x203: the preferred device is at index 2 although index 0 is free too.
  EXPECT_EQ(usbio_.USBIO_GetDeviceCount(), 3u | (2u << 8));
  EXPECT_EQ(usb::emulator_name(usbio_.devices()[2]), "emu3");
  usb::Usbio other(bus_);
  ASSERT_EQ(other.USBIO_OpenDevice(2), 2);
  EXPECT_EQ(other.device_name(), "emu3");
  // Index 0 leaves the upper byte zero, so the result is the bare count of 3.
  EXPECT_EQ(usbio_.USBIO_GetDeviceCount(), 3u) << "held: the first free one";
  usbio_.set_preferred("gone");
  EXPECT_EQ(usbio_.USBIO_GetDeviceCount(), 3u) << "absent: the first free one";
}

TEST_F(UsbioTest, DeviceIdChoosesTheVendorAndProduct) {
  bus_->plug("mouse", std::make_shared<ScriptedDevice>(), 0x046D, 0xC52B);
  // Text without a vendor and product is refused and the earlier choice stays in force.
  EXPECT_NE(usbio_.USBIO_SetDeviceID(usb::hid_class_guid(), "mouse"), 0);
  EXPECT_EQ(usbio_.USBIO_GetDeviceCount(), 1u);
  // The letters' case does not matter. The count is 1 both before and after, so only the path
  // checked at the end proves that the choice moved to the other device.
  EXPECT_EQ(usbio_.USBIO_SetDeviceID(usb::hid_class_guid(), "VID_046d&pid_c52b"), 0);
  EXPECT_EQ(usbio_.USBIO_GetDeviceCount(), 1u);
  ASSERT_EQ(usbio_.USBIO_OpenDevice(0), 0);
  EXPECT_EQ(usbio_.USBIO_GetDevicePathNameNew(), usb::local_device_path("mouse", 0x046D, 0xC52B));
}

// The same library over a vuv-emu socket.
class SocketTest : public ::testing::Test {
protected:
  // The bus already exists when the server starts; the device is found because the folder is
  // searched when devices are listed.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.start(dir_.path(), "emu0", &error)) << error;
  }
  // Declared first and so destroyed last: the folder is removed only after the server and the bus
  // are gone.
  SocketDir dir_;
  std::shared_ptr<ScriptedDevice> device_ = std::make_shared<ScriptedDevice>();
  usb::EmulatorSocketServer server_{device_};
  std::shared_ptr<usb::VirtualBus> bus_ = std::make_shared<usb::VirtualBus>(dir_.path());
};

TEST_F(SocketTest, ReportsCrossTheSocketAndASecondHolderIsRefused) {
  usb::Usbio first(bus_), second(bus_);
  ASSERT_EQ(first.USBIO_GetDeviceCount(), 1u);
  ASSERT_EQ(first.USBIO_OpenDevice(0), 0);
  EXPECT_EQ(first.USBIO_GetDevicePathNameNew(), "\\\\?\\HID#VID_03EC&PID_0206#VIRTUAL&SOCKET&emu0#{4d1e55b2-f16f-11cf-88cb-001111000030}");

  const uint8_t wreg[] = {0x0C};
  ASSERT_EQ(first.USBIO_QEN_WRITE(0, 1, wreg), 0);
  // The write can return before the report has crossed the socket, so the test waits for it to
  // arrive.
  ASSERT_TRUE(device_->wait_received(1));
  EXPECT_EQ(device_->received()[0], bytes({0x04, 0, 1, 0x0C}));

  device_->send({{0, 0xA3}, {2, 4}, {6, 0x42}});
  uint8_t buffer[65];
  // Starts nonzero so that the loop runs; a read that finds nothing yet is tried again, up to 30
  // times.
  int got = 1;
  for (int i = 0; i < 30 && got; ++i) got = first.USBIO_OTP_RECV(nullptr, buffer);
  ASSERT_EQ(got, 0);
  EXPECT_EQ(buffer[0], 0xA3);
  EXPECT_EQ(buffer[6], 0x42);

  EXPECT_EQ(second.USBIO_OpenDevice(0), -1);
  EXPECT_EQ(second.last_system_error(), usb::ERROR_SHARING_VIOLATION);

  first.USBIO_CloseDevice(0);
  // The server learns of the close a little later than the holder, so opening at once could still
  // be refused. Waits up to a second.
  for (int i = 0; i < 100 && server_.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(second.USBIO_OpenDevice(0), 0) << "the device is free again once the holder closes";

  server_.stop();
  // Starts at 0 so that the loop runs, and allows several reads before the loss of the server must
  // show.
  int result = 0;
  for (int i = 0; i < 5 && result == 0; ++i) result = second.USBIO_OTP_RECV(nullptr, buffer);
  EXPECT_NE(result, 0);
  EXPECT_EQ(second.USBIO_IsConnected(), 0) << "the process going away is the device unplugged";
  EXPECT_EQ(second.USBIO_GetDeviceCount(), 0u);
}

// The device tells every other host who holds it, as its OS told it at the holder's connection;
// a host does not name itself (its own hold may be one it has just let go).
TEST_F(SocketTest, AnswersNameTheHolderWhileItHoldsTheDevice) {
  const std::string socket = dir_.path() + "/emu0.sock";
  usb::Usbio holder(bus_);
  ASSERT_EQ(holder.USBIO_GetDeviceCount(), 1u);
  // A probe only asks and takes no hold, so the open that follows still succeeds.
  EXPECT_EQ(usb::probe_emulator_socket(socket).answer.value().holder_process, 0u) << "nobody holds it yet";
  ASSERT_EQ(holder.USBIO_OpenDevice(0), 0);

  const std::optional<usb::HelloAnswer> answer = usb::probe_emulator_socket(socket).answer;
  ASSERT_TRUE(answer && answer->held);
  // Holder and server both run in this test's process, so the process named must be this one.
  EXPECT_EQ(answer->holder_process, uint32_t(test_support::process_id()));
  EXPECT_EQ(answer->holder, platform::process_program(test_support::process_id()));
  EXPECT_FALSE(answer->holder.empty()) << "this test program's name";
  const std::vector<usb::DeviceInfo> listed = bus_->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].held);
  EXPECT_EQ(listed[0].holder_process, 0) << "this process's own hold is named by nobody";

  holder.USBIO_CloseDevice(0);
  for (int i = 0; i < 100 && server_.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::optional<usb::HelloAnswer> after = usb::probe_emulator_socket(socket).answer;
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->held);
  EXPECT_EQ(after->holder_process, 0u);
  EXPECT_EQ(after->holder, "");
}

TEST_F(SocketTest, StaleSocketFileIsNoDeviceAndIsReplacedByTheNextServer) {
  // The running server must give up the name before a dead file can take its place.
  server_.stop();
  const std::string stale = dir_.path() + "/emu0.sock";
  ASSERT_TRUE(usb_test::make_stale_socket(stale));
  ASSERT_TRUE(std::filesystem::exists(stale));

  usb::Usbio usbio(bus_);
  // The file is there but nobody answers on it, so it is not counted.
  EXPECT_EQ(usbio.USBIO_GetDeviceCount(), 0u);

  usb::EmulatorSocketServer again(device_);
  std::string error;
  // Starting over the dead file succeeds, unlike the start of the twin below, whose name is still
  // being served.
  ASSERT_TRUE(again.start(dir_.path(), "emu0", &error)) << error;
  EXPECT_EQ(usbio.USBIO_GetDeviceCount(), 1u);

  usb::EmulatorSocketServer twin(std::make_shared<ScriptedDevice>());
  EXPECT_FALSE(twin.start(dir_.path(), "emu0", &error)) << "a live device's name is taken";
  EXPECT_NE(error.find("already serves"), std::string::npos);
}

TEST(SocketLink, HelloAndAnswerFramesRoundTrip) {
  EXPECT_EQ(usb::parse_hello(usb::make_hello(usb::INTENT_PROBE)), usb::INTENT_PROBE);
  Report wrong = usb::make_hello(usb::INTENT_HOLD);
  // Byte 4 carries the protocol version and byte 5 the intent; each is spoilt in turn in an
  // otherwise good frame.
  wrong[4] = usb::SOCKET_PROTOCOL_VERSION - 1;
  EXPECT_FALSE(usb::parse_hello(wrong)) << "another protocol version is not answered";
  wrong = usb::make_hello(usb::INTENT_HOLD);
  wrong[5] = 9;
  EXPECT_FALSE(usb::parse_hello(wrong));
  auto answer = usb::parse_answer(usb::make_answer({32, true, 0x1234, 0x5678, 0x89ABCDEF}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, 32);
  EXPECT_TRUE(answer->held);
  EXPECT_EQ(answer->vid, 0x1234);
  EXPECT_EQ(answer->pid, 0x5678);
  EXPECT_EQ(answer->instance, 0x89ABCDEFu);
  EXPECT_EQ(answer->holder_process, 0u) << "no holder named";
  EXPECT_EQ(answer->holder, "");

  // The holder goes after the older fields, which keep their places for older hosts; a name
  // comes in cut and printable whatever the device put in the frame.
  struct HolderCase {
    const char* what;
    std::string sent;
    uint8_t length_byte;  // written over the length the answer gave, when not 0
    std::string received;
  } holders[] = {
      {"a program", "vuv-burn", 0, "vuv-burn"},
      {"control characters and UTF-8", "v\x1b[2J\xe4\xb8\xad", 0, "v?[2J???"},
      {"too long", std::string(40, 'p'), 0, std::string(32, 'p')},
      {"a length beyond the frame", "vuv", 255, "vuv" + std::string(29, '?')},
  };
  // Each unprintable byte becomes one question mark, so a three-byte UTF-8 character becomes
  // three.
  for (const HolderCase& c : holders) {
    SCOPED_TRACE(c.what);
    Report frame = usb::make_answer({32, true, 0x1234, 0x5678, 0x89ABCDEF, 0xFEDCBA98, c.sent});
    // Byte 20 holds the name's length, already cut to 32 when the frame is made: 40 letters give
    // 32.
    EXPECT_EQ(frame[20], std::min<size_t>(c.sent.size(), 32));
    // Imitates a device that states a false length. With 255 the reader stops at 32 bytes: the
    // three letters of the name, then 29 zero bytes, each shown as a question mark.
    if (c.length_byte) frame[20] = c.length_byte;
    const std::optional<usb::HelloAnswer> parsed = usb::parse_answer(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->instance, 0x89ABCDEFu);
    EXPECT_EQ(parsed->holder_process, 0xFEDCBA98u);
    EXPECT_EQ(parsed->holder, c.received);
  }

  // The part before .sock is the device name. A space, an empty name, another extension and a name
  // of 41 characters are all refused.
  EXPECT_EQ(usb::device_name_of_socket("emu-1.sock"), "emu-1");
  EXPECT_FALSE(usb::device_name_of_socket("emu 1.sock"));
  EXPECT_FALSE(usb::device_name_of_socket(".sock"));
  EXPECT_FALSE(usb::device_name_of_socket("emu.txt"));
  EXPECT_FALSE(usb::device_name_of_socket(std::string(41, 'a') + ".sock"));
}

}  // namespace

namespace {

TEST(UsbEnvironment, VirtualEmulatorIsFoundAndOpenedBesideTheHidBus) {
  usb::UsbEnvironment env = usb::make_usb_environment(true, "");
  auto device = std::make_shared<ScriptedDevice>();
  const uint32_t before = usb::Usbio(env.bus).USBIO_GetDeviceCount() & 0xFF;  // a real emulator may be plugged in
  env.virtual_bus->plug("emu", device);
  usb::Usbio usbio(env.bus);
  const uint32_t found = usbio.USBIO_GetDeviceCount();
  // The virtual device is expected after those already there: with one real emulator present,
  // before is 1, the count becomes 2 and the virtual one has index 1.
  ASSERT_EQ(found & 0xFF, before + 1);
  EXPECT_EQ(usbio.USBIO_OpenDevice(int(before)), int(before));
  EXPECT_EQ(usbio.USBIO_GetDevicePathNameNew(), usb::local_device_path("emu", 0x03EC, 0x0206));
  // Shows that the open reached this very device, and only once.
  EXPECT_EQ(device->opens, 1);
}

}  // namespace
