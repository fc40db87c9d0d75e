// The window against the real vuv-emu program: a second window meeting the device held by the
// first, and a vuv-emu that comes and is killed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "link_window_fixture.h"
#include "usb/virtual_bus.h"

extern char** environ;

namespace gui_link {
namespace {

// One vuv-emu child whose runtime folder is `runtime_dir`, so that its socket lands in
// runtime_dir + "/vuv-emu" (the windows' socket folder) and nowhere a user's would.
class VuvEmuChild {
public:
  explicit VuvEmuChild(std::string runtime_dir) : runtime_dir_(std::move(runtime_dir)) {}
  ~VuvEmuChild() { kill_now(); }

  std::string socket_dir() const { return runtime_dir_ + "/vuv-emu"; }

  // Starts it and serves the window until its device answers on the socket.
  bool start(std::vector<std::string> args) {
    args.insert(args.begin(), VUV_EMU_PROGRAM);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("XDG_RUNTIME_DIR=" + runtime_dir_);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, VUV_EMU_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    usb::VirtualBus bus(socket_dir());
    return platform::wait_serving_events([&] { return !bus.socket_devices().empty(); }, WAIT_MS);
  }

  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  std::string runtime_dir_;
  pid_t pid_ = -1;
};

class VuvEmuWindowTest : public LinkWindowTest {
protected:
  void SetUp() override { ASSERT_TRUE(QDir().mkpath(runtime_dir())); }
  QString runtime_dir() const { return path("run"); }
  StartOptions options_for(const VuvEmuChild& emu) {
    StartOptions options;
    options.socket_dir = QString::fromStdString(emu.socket_dir());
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
  second_options.program_dir = second_dir.path();
  second_options.port = 0;
  second_options.with_hid = false;
  auto second = std::make_unique<DIREDAROvo>(second_options);
  EXPECT_EQ(log_messages(second->log_pane().text()),
            (Messages{START_MESSAGE, "共找到1个设备!", "共找到1个设备!", "打开设备失败：设备已经被打开!",
                      "请插入USB设备!\n"}));
  EXPECT_FALSE(second->link_state().link_active);
  EXPECT_FALSE(second->link_state().receiver_alive);
  EXPECT_EQ(second->device_link().device_handle, -1);
  second.reset();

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

}  // namespace
}  // namespace gui_link
