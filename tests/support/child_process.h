#pragma once
// A program run as a child process by a test, on POSIX (posix_spawn) or Windows
// (CreateProcessW), and the few process-wide settings such tests change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args (without the program's name); its output and error output go
  // into the given files when they are named, else to the test's own.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::string& stdout_file = "",
             const std::string& stderr_file = "");
  bool started() const { return handle_ != 0; }
  // The exit code once the child has ended (within timeout_ms; -1: as long as it takes), a
  // negative signal number when a signal ended it; nothing while it runs on.
  std::optional<int> wait(int timeout_ms = -1);
  // Ends it at once (SIGKILL, TerminateProcess) and collects it.
  void kill();
#ifndef _WIN32
  void send_signal(int signal);
#endif

private:
  intptr_t handle_ = 0;  // the pid on POSIX, the process handle on Windows
};

// Sets an environment variable of this process (and of the children it starts later).
void set_env(const std::string& name, const std::string& value);
// Points user_runtime_dir() at dir: XDG_RUNTIME_DIR on POSIX, LOCALAPPDATA on Windows.
void set_runtime_dir(const std::string& dir);
// A new empty folder in the system's temporary folder, its name starting with prefix, for this
// user alone (mode 0700 on POSIX).
std::string make_temp_dir(const std::string& prefix);
// This process's id, for names that must differ between test programs running at once.
long process_id();

}  // namespace test_support
