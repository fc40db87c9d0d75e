/*
 * Starts a child program with its standard output on a pipe, hands that output out line by line,
 * and ends the child on request or on destruction. The Windows and POSIX halves implement the same
 * methods, and both cut lines out of pending_ with take_line. start resets pending_ and status_;
 * read_line fills pending_ from the pipe; wait_exit stores the exit status once, and exited and
 * stop build on it. Deadlines use the steady clock, so a change of the system time does not
 * stretch or shorten a wait.
 */
#include "process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace dap {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through whole microseconds so that fractions of a second survive: 0.5 becomes 500000.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// A line is long only when the program is not the vuv expected: it is cut there.
constexpr size_t MAX_LINE = 4096;

}  // namespace

// Blocks for the grace period, and somewhat longer if the child has to be killed, when it is still
// running here.
ChildProcess::~ChildProcess() { stop(5.0); }

// Takes a whole line from pending_ once one is there (or MAX_LINE bytes without a line end).
static bool take_line(std::string& pending, std::string& line) {
  const size_t end = pending.find('\n');
  // Without a line end the text stays pending until MAX_LINE bytes are there, which bounds what a
  // child that prints no line ends can pile up.
  if (end == std::string::npos && pending.size() < MAX_LINE) return false;
  // With no line end, end is npos, the largest size_t, so the minimum is MAX_LINE.
  const size_t cut = std::min(end, MAX_LINE);
  line = pending.substr(0, cut);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The line end is dropped along with the line, but a forced cut has none to drop: with a line
  // end at 5000, the first 4096 bytes go out now and the other 904 come as the next line.
  pending.erase(0, cut == end ? cut + 1 : cut);
  return true;
}

#ifdef _WIN32

namespace {

// Asks every top-level window of the process to close, as its close box does (VUV's window
// finishes a burn past its commit point first).
BOOL CALLBACK close_window_of(HWND window, LPARAM process_id) {
  // The window list covers the whole desktop, so the owner is compared before anything is posted.
  // PostMessageW does not wait for the window, so a hung child cannot block this process.
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == DWORD(process_id)) PostMessageW(window, WM_CLOSE, 0, 0);
  // TRUE keeps the enumeration going, as the process may own several top-level windows.
  return TRUE;
}

// tail has to be given in lower case, since text alone is lowered.
bool ends_with_ignoring_case(std::string text, const char* tail) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text.size() >= std::strlen(tail) && text.compare(text.size() - std::strlen(tail), std::string::npos, tail) == 0;
}

}  // namespace

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  // CreateProcess hands a batch file to cmd.exe, which reads the arguments by its own rules.
  if (ends_with_ignoring_case(program, ".bat") || ends_with_ignoring_case(program, ".cmd")) {
    error = "cannot start '" + program + "': a batch file runs in cmd.exe, which reads its arguments by other rules";
    return false;
  }
  // Kept in a std::wstring because CreateProcessW may write into its command line buffer, so a
  // constant string will not do.
  std::wstring line = platform::command_line_argument(platform::wide_text(program));
  for (const std::string& arg : args) line += L" " + platform::command_line_argument(platform::wide_text(arg));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    error = "cannot start '" + program + "': no pipe (Windows error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Both pipe ends were created inheritable; this process keeps the read end to itself.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   OPEN_EXISTING, 0, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdError = null_device;
  startup.StartupInfo.hStdOutput = write_end;
  // The child inherits these two handles alone: not the editor's pipes of this process, which
  // would stay open in it after this process has ended.
  HANDLE inherited[] = {null_device, write_end};
  SIZE_T list_size = 0;
  // This first call is expected to fail: it reports in list_size how many bytes the list needs.
  // The buffer has to live until the list is deleted below.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list(list_size);
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  const bool initialised = InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &list_size);
  // Any failed step leaves listed false, which skips CreateProcessW and joins the common clean-up
  // and error path.
  const bool listed = initialised && null_device != INVALID_HANDLE_VALUE &&
                      UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);
  PROCESS_INFORMATION info{};
  // Each argument is quoted whole (platform::command_line_argument), as the program's C runtime
  // splits the line again.
  const BOOL started = listed && CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                &startup.StartupInfo, &info);
  // Saved at once, because the clean-up calls below may overwrite the thread's last error.
  const DWORD failure = GetLastError();
  if (initialised) DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  // This copy of the write end has to go: while it stays open the pipe does not break when the
  // child ends, and read_line would time out where it should report Ended.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    error = "cannot start '" + program + "' (Windows error " + std::to_string(failure) + ")";
    return false;
  }
  CloseHandle(info.hThread);
  handle_ = info.hProcess;
  output_ = read_end;
  pending_.clear();
  status_.reset();
  return true;
}

ChildProcess::Read ChildProcess::read_line(double timeout_s, std::string& line) {
  const auto deadline = after(timeout_s);
  for (;;) {
    if (take_line(pending_, line)) return Read::Line;
    DWORD available = 0;
    // Peeking keeps ReadFile from blocking past the deadline. The peek fails once the write end is
    // closed and the buffered output has been read, so output left by an ended child is still
    // delivered.
    if (!output_ || !PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return Read::Ended;
    if (available > 0) {
      char chunk[512];
      DWORD got = 0;
      if (!ReadFile(output_, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0) return Read::Ended;
      pending_.append(chunk, got);
      continue;
    }
    if (Clock::now() >= deadline) return Read::TimedOut;
    Sleep(20);  // an anonymous pipe cannot be waited on with a time-out
  }
}

std::optional<int> ChildProcess::wait_exit(double timeout_s) {
  if (status_ || !handle_) return status_;
  // The clamp turns a negative time-out into 0 and keeps a huge one below INFINITE, which would
  // wait without limit.
  if (WaitForSingleObject(handle_, DWORD(std::clamp(timeout_s * 1000, 0.0, 1e9))) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle_, &code);
  status_ = int(code);
  return status_;
}

bool ChildProcess::exited() { return !handle_ || wait_exit(0); }

void ChildProcess::stop(double grace_s) {
  if (!handle_) return;
  const auto deadline = after(grace_s);
  // The close request is repeated about every half second, so a window that opens after the first
  // round is asked as well.
  while (!wait_exit(0) && Clock::now() < deadline) {
    EnumWindows(close_window_of, LPARAM(GetProcessId(handle_)));
    wait_exit(0.5);
  }
  if (!wait_exit(0)) {
    TerminateProcess(handle_, 1);
    WaitForSingleObject(handle_, 5000);
  }
  // Clearing the handles makes a second stop, such as the destructor's, return at once. status_ is
  // kept, so wait_exit can still report an exit seen earlier.
  CloseHandle(handle_);
  handle_ = nullptr;
  if (output_) CloseHandle(output_);
  output_ = nullptr;
}

#else

namespace {

// Rounds down to whole milliseconds and gives 0 for a deadline already past, since poll takes a
// negative time-out as no limit.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  int pipe_ends[2];
  // With O_CLOEXEC neither end leaks into a program started from here; the duplicate made on
  // descriptor 1 does not carry the flag, so the child keeps its output.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    error = "cannot start '" + program + "': no pipe: " + platform::errno_text(errno);
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp executes the file itself (a name without a slash is looked for on PATH); no
  // shell reads the arguments.
  const int status = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, whether or not the spawn worked: while it is open, read
  // does not see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (status != 0) {
    ::close(pipe_ends[0]);
    // posix_spawnp returns the error number itself, so the text comes from status and not from
    // errno.
    error = "cannot start '" + program + "': " + platform::errno_text(status);
    return false;
  }
  pid_ = pid;
  output_ = pipe_ends[0];
  pending_.clear();
  status_.reset();
  return true;
}

ChildProcess::Read ChildProcess::read_line(double timeout_s, std::string& line) {
  const auto deadline = after(timeout_s);
  for (;;) {
    if (take_line(pending_, line)) return Read::Line;
    if (output_ < 0) return Read::Ended;
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(deadline));
    // A signal may interrupt the wait; the loop starts over against the same deadline, so
    // interruptions do not lengthen it.
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Read::TimedOut;
    char chunk[512];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Read::Ended;
    pending_.append(chunk, size_t(got));
  }
}

std::optional<int> ChildProcess::wait_exit(double timeout_s) {
  if (status_ || pid_ < 0) return status_;
  const auto deadline = after(timeout_s);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR, such as a child that was already reaped elsewhere, also ends the
    // wait, with status -1.
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      // After reaping, the system may give the pid to another process, so it is forgotten here and
      // stop cannot signal a stranger.
      pid_ = -1;
      // An exit with code 3 gives 3; an end by signal 15 gives -15.
      status_ = done < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // The added millisecond makes up for the rounding down in ms_until and keeps the loop from
    // spinning just before the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, ms_until(deadline) + 1)));
  }
}

bool ChildProcess::exited() { return pid_ < 0 || wait_exit(0); }

void ChildProcess::stop(double grace_s) {
  // exited() reaps a child that has already ended, so the signals below go to a pid that is still
  // ours.
  if (!exited()) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace_s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5.0);
    }
  }
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

#endif

}  // namespace dap
