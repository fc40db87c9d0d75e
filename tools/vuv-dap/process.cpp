/*
 * Starts a child with its standard streams on the null device, polls it and ends it, once for
 * Windows and once for POSIX. The handle or process id in the object is the whole state: start
 * sets it, and while it is empty exited answers true and stop does nothing. start overwrites it
 * without looking, so a running child has to be stopped first. The destructor calls stop, which
 * can block for some seconds.
 */
#include "process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/wide_text.h"

namespace dap {

ChildProcess::~ChildProcess() { stop(); }

#ifdef _WIN32

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  std::wstring line = platform::command_line_argument(platform::wide_text(program));
  for (const std::string& arg : args) line += L" " + platform::command_line_argument(platform::wide_text(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device;
  PROCESS_INFORMATION info{};
  // With no application name the program is taken from the command line, which is why it is quoted
  // there as the first word. CreateProcessW may write into that buffer, so it must be mutable.
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                      &startup, &info);
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  if (!started) {
    error = "cannot start '" + program + "' (Windows error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  CloseHandle(info.hThread);
  handle_ = info.hProcess;
  return true;
}

bool ChildProcess::exited() { return !handle_ || WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

void ChildProcess::stop() {
  if (!handle_) return;
  if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(handle_, 1);
    WaitForSingleObject(handle_, 5000);
  }
  CloseHandle(handle_);
  handle_ = nullptr;
}

#else

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Looks the program up in PATH when its name has no slash, and returns the error number itself
  // instead of setting errno.
  const int status = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    error = "cannot start '" + program + "': " + std::strerror(status);
    return false;
  }
  pid_ = pid;
  return true;
}

bool ChildProcess::exited() {
  if (pid_ < 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // The successful waitpid has reaped the child and its id may be given to another process, so it
  // is forgotten before stop can signal it.
  pid_ = -1;
  return true;
}

void ChildProcess::stop() {
  if (pid_ < 0 || exited()) return;
  ::kill(pid_, SIGTERM);
  // Up to 50 polls 100 ms apart give the child about five seconds to end on SIGTERM; exited also
  // reaps it.
  for (int i = 0; i < 50; ++i) {
    if (exited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

#endif

}  // namespace dap
