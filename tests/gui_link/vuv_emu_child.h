#pragma once
// vuv-emu processes beside the window: each serves one virtual emulator on a socket in a
// runtime folder of the test's, and is killed as a cable is pulled.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link_window_fixture.h"
#include "platform/local_socket.h"
#include "usb/virtual_bus.h"

extern char** environ;

namespace gui_link {

inline constexpr const char* SETPRIV = "/usr/bin/setpriv";
inline constexpr int OTHER_USER = 65534;  // nobody

// One vuv-emu child whose runtime folder is `runtime_dir`, so that its socket lands in
// runtime_dir + "/vuv-emu" (the windows' socket folder) and nowhere a user's would. Another
// of our programs run through spawn() looks for emulators in the same folder (vuv-burn).
class VuvEmuChild {
public:
  explicit VuvEmuChild(std::string runtime_dir) : runtime_dir_(std::move(runtime_dir)) {}
  ~VuvEmuChild() { kill_now(); }

  std::string socket_dir() const { return runtime_dir_ + "/vuv-emu"; }

  // Starts it and serves the window until its device answers on the socket. With a user id,
  // it runs as that user (setpriv), and is ready once something listens on socket_file.
  bool start(std::vector<std::string> args, int as_user = -1, const std::string& socket_file = "") {
    args.insert(args.begin(), VUV_EMU_PROGRAM);
    if (as_user >= 0) {
      const std::string id = std::to_string(as_user);
      args.insert(args.begin(), {SETPRIV, "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    if (!spawn(std::move(args), as_user >= 0)) return false;
    if (as_user >= 0)
      return platform::wait_serving_events([&] { return platform::LocalSocket::connect(socket_file).is_open(); }, WAIT_MS);
    usb::VirtualBus bus(socket_dir());
    return platform::wait_serving_events([&] { return !bus.socket_devices().empty(); }, WAIT_MS);
  }

  // Starts args[0] with the arguments after it in this runtime folder, its output dropped;
  // waits for nothing.
  bool spawn(std::vector<std::string> args, bool other_user = false) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
      // Another user may not read the sanitizer's suppression files inside this user's
      // checkout, and the sanitizer stops a program whose file it cannot read.
      if (other_user && (entry.rfind("TSAN_OPTIONS=", 0) == 0 || entry.rfind("LSAN_OPTIONS=", 0) == 0)) continue;
      env_strings.push_back(entry);
    }
    env_strings.push_back("XDG_RUNTIME_DIR=" + runtime_dir_);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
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

}  // namespace gui_link
