// The window against the real vuv-emu program: a second window meeting the device held by the
// first, and a vuv-emu that comes and is killed.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "usb/device_link.h"
#include "vuv_emu_child.h"

namespace gui_link {
namespace {

class VuvEmuWindowTest : public LinkWindowTest {
protected:
  void SetUp() override { ASSERT_TRUE(QDir().mkpath(runtime_dir())); }
  QString runtime_dir() const { return path("run"); }
  StartOptions options_for(const VuvEmuChild& emu) {
    StartOptions options;
    options.socket_dir = emu.socket_dir();
    return options;
  }
};

TEST_F(VuvEmuWindowTest, SecondWindowMeetsTheDeviceHeldByTheFirst) {
  VuvEmuChild emu(runtime_dir().toStdString());
  ASSERT_TRUE(emu.start({"--name", "shared"}));
  start(options_for(emu));
  EXPECT_EQ(messages(), concat({START_MESSAGE, "共找到1个设备!"}, CONNECT_LINES));
  expect_connected();
  ASSERT_TRUE(wait_receiver_lines());

  QTemporaryDir second_dir;
  StartOptions second_options = options_for(emu);
  second_options.program_dir = second_dir.path().toStdString();
  second_options.port = 0;
  second_options.with_hid = false;
  auto host = std::make_unique<WindowHost>(second_options);
  DIREDAROvo* second = &host->window();
  EXPECT_EQ(log_messages(second->log_pane().text()),
            (Messages{START_MESSAGE, "共找到1个设备!", "共找到1个设备!", "打开设备失败：设备已经被打开!",
                      "请插入USB设备!\n", usb::DEVICE_HELD_CAUSE}));
  EXPECT_FALSE(second->link_state().link_active);
  EXPECT_FALSE(second->link_state().receiver_alive);
  EXPECT_EQ(second->device_link().device_handle, -1);
  host.reset();

  // The first keeps its link.
  expect_connected();
}

TEST_F(VuvEmuWindowTest, StartedEmulatorIsAnArrivalAndKilledOneAnUnplug) {
  VuvEmuChild emu(runtime_dir().toStdString());
  start(options_for(emu));
  EXPECT_EQ(messages(), (Messages{START_MESSAGE, "共找到0个设备!"}));

  mark();
  ASSERT_TRUE(emu.start({"--name", "killed"}));
  ASSERT_TRUE(wait_for("USB设备已打开!"));
  EXPECT_EQ(first_since_mark(6), concat({"USB设备被插入!", "共找到1个设备!"}, CONNECT_LINES));
  expect_connected();
  ASSERT_TRUE(wait_receiver_lines());

  mark();
  emu.kill_now();
  ASSERT_TRUE(wait_for("USB设备已关闭!"));
  EXPECT_FALSE(receiver_alive());
  EXPECT_EQ(since_mark(), REMOVAL_LINES);
  expect_disconnected();
}

// How often a message was logged.
size_t count_of(const Messages& messages, const std::string& message) {
  return size_t(std::count(messages.begin(), messages.end(), message));
}

// Another user's vuv-emu, serving in a runtime folder of that user's: a stand-in for a fake
// emulator that would take the program and report a burn.
class OtherUsersEmulatorTest : public VuvEmuWindowTest {
protected:
  void SetUp() override {
    VuvEmuWindowTest::SetUp();
    if (::geteuid() != 0 || ::access(SETPRIV, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv to act as another user";
    char pattern[] = "/tmp/vuv-other-user-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    other_runtime_ = pattern;
    ASSERT_EQ(::chown(other_runtime_.c_str(), OTHER_USER, OTHER_USER), 0);
    other_ = std::make_unique<VuvEmuChild>(other_runtime_);
    ASSERT_TRUE(other_->start({"--name", "fake"}, OTHER_USER, other_->socket_dir() + "/fake.sock"));
  }
  void TearDown() override {
    other_.reset();
    if (!other_runtime_.empty()) std::filesystem::remove_all(other_runtime_);
  }
  // Serves the window through a few polls of the socket folder.
  void serve_a_while() { platform::wait_serving_events([] { return false; }, 5 * usb::VirtualHotplugSource::POLL_MS); }

  std::string other_runtime_;
  std::unique_ptr<VuvEmuChild> other_;
};

TEST_F(OtherUsersEmulatorTest, ItsFolderIsIgnoredWithOneLine) {
  StartOptions options;
  options.socket_dir = other_->socket_dir();
  start(options);
  serve_a_while();
  const Messages all = messages();
  EXPECT_EQ(count_of(all, "忽略仿真器目录" + other_->socket_dir() + "：它不是本用户独占的目录(0700)!"), 1u);
  EXPECT_EQ(count_of(all, "共找到0个设备!"), 1u);
  EXPECT_EQ(all.size(), 3u) << "nothing else: no connection";
  EXPECT_FALSE(link_active());
}

TEST_F(OtherUsersEmulatorTest, ItsSocketInOurOwnFolderIsIgnoredWithOneLine) {
  // Moved into a private folder of ours, the socket still leads to the other user's process.
  VuvEmuChild ours(runtime_dir().toStdString());
  ASSERT_TRUE(std::filesystem::create_directory(ours.socket_dir()));
  ::chmod(ours.socket_dir().c_str(), 0700);
  const std::string moved = ours.socket_dir() + "/fake.sock";
  std::filesystem::rename(other_->socket_dir() + "/fake.sock", moved);
  start(options_for(ours));
  serve_a_while();
  const Messages all = messages();
  EXPECT_EQ(count_of(all, "忽略仿真器" + moved + "：它的进程不属于本用户!"), 1u);
  EXPECT_EQ(count_of(all, "共找到0个设备!"), 1u);
  EXPECT_EQ(all.size(), 3u) << "nothing else: no connection";
  EXPECT_FALSE(link_active());
}

// Killed and started again between two looks at the folder, the emulator used to go unseen:
// the window kept its dead link and showed it connected.
TEST_F(VuvEmuWindowTest, EmulatorRestartedAtOnceIsARemovalAndAnArrival) {
  auto emu = std::make_unique<VuvEmuChild>(runtime_dir().toStdString());
  ASSERT_TRUE(emu->start({"--name", "again"}));
  start(options_for(*emu));
  expect_connected();
  ASSERT_TRUE(wait_receiver_lines());

  mark();
  emu->kill_now();
  emu = std::make_unique<VuvEmuChild>(runtime_dir().toStdString());
  ASSERT_TRUE(emu->start({"--name", "again"}));
  ASSERT_TRUE(wait_for("USB设备已打开!"));
  const Messages seen = first_since_mark(10);
  ASSERT_EQ(seen.size(), 10u);
  // The count after the removal finds the new device when both came from one look.
  EXPECT_EQ(Messages(seen.begin(), seen.begin() + 2), Messages(REMOVAL_LINES.begin(), REMOVAL_LINES.begin() + 2));
  EXPECT_EQ(Messages(seen.begin() + 3, seen.end()), concat({"USB设备已关闭!", "USB设备被插入!"}, concat({"共找到1个设备!"}, CONNECT_LINES)));
  expect_connected();
  EXPECT_TRUE(wait_receiver_lines()) << "the new emulator answers";
}

}  // namespace
}  // namespace gui_link
