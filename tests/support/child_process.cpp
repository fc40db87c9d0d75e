/*
 * Runs one child process per ChildProcess object, with a Windows and a POSIX body for the same
 * interface. start() stores the process in handle_, and a wait() that sees the end collects the
 * exit code and sets handle_ back to 0, which is what marks the object as free. kill() ends the
 * child and then goes through wait(), so both paths release the system's record of it in one
 * place. The environment setters act on the whole test process, so they must run before the
 * start() that should see them.
 */
#include "child_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program.
extern char** environ;
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/paths.h"
#include "platform/wide_text.h"

namespace test_support {

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& utf8) { return platform::native_path(utf8).wstring(); }

HANDLE output_file(const std::string& path) {
  // TRUE makes the handle inheritable; without it the child could not write to the file.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdout_file, const std::string& stderr_file) {
  // One object holds one child: a child still running is ended first, or its handle would be
  // overwritten and lost.
  kill();
  // Windows passes one command line, not a list, so each argument is quoted on its own and the
  // program's name goes first as argv[0].
  std::wstring command = platform::command_line_argument(wide(program));
  for (const std::string& arg : args) command += L" " + platform::command_line_argument(wide(arg));
  STARTUPINFOW startup{sizeof startup};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = stdout_file.empty() ? GetStdHandle(STD_OUTPUT_HANDLE) : output_file(stdout_file);
  startup.hStdError = stderr_file.empty() ? GetStdHandle(STD_ERROR_HANDLE) : output_file(stderr_file);
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, hence the mutable data(). The TRUE lets the
  // child inherit the output handles.
  const bool ok = CreateProcessW(wide(program).c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process);
  // The child has its own copies by now. Only files opened here are closed; the test's standard
  // handles must stay open.
  if (!stdout_file.empty()) CloseHandle(startup.hStdOutput);
  if (!stderr_file.empty()) CloseHandle(startup.hStdError);
  if (!ok) return false;
  CloseHandle(process.hThread);
  handle_ = reinterpret_cast<intptr_t>(process.hProcess);
  return true;
}

std::optional<int> ChildProcess::wait(int timeout_ms) {
  if (!handle_) return std::nullopt;
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  // On a timeout handle_ is kept, so the caller can wait again or kill.
  if (WaitForSingleObject(process, timeout_ms < 0 ? INFINITE : DWORD(timeout_ms)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  handle_ = 0;
  return int(code);
}

void ChildProcess::kill() {
  if (!handle_) return;
  // 137 is 128 + 9, the status a shell reports for SIGKILL. Termination is asynchronous, so the
  // wait() after it makes sure the process is gone.
  TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
  wait();
}

// Windows keeps two environments: the system's, which children inherit, and the C runtime's, which
// getenv reads. Both are set so that they agree.
void set_env(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}

void set_runtime_dir(const std::string& dir) { set_env("LOCALAPPDATA", dir); }

long process_id() { return long(GetCurrentProcessId()); }

#else

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdout_file, const std::string& stderr_file) {
  kill();
  std::vector<std::string> all = args;
  all.insert(all.begin(), program);
  // argv points into the strings of `all`, which must therefore stay unchanged until the spawn;
  // the null pointer ends the list.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stdout_file.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // The program is taken as a path, without a search through PATH. Failure comes back as an error
  // number, not as -1.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  handle_ = pid;
  return true;
}

std::optional<int> ChildProcess::wait(int timeout_ms) {
  if (!handle_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // A negative timeout blocks in waitpid and never uses the deadline; otherwise WNOHANG polls
    // about every 5 ms. The check comes before the deadline test, so wait(0) still looks once.
    const pid_t got = ::waitpid(pid_t(handle_), &status, timeout_ms < 0 ? 0 : WNOHANG);
    if (got == pid_t(handle_)) break;
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once collected, the pid may be given to another process, so it must not be signalled again.
  handle_ = 0;
  // exit(3) gives 3, an end by SIGKILL gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void ChildProcess::kill() {
  if (!handle_) return;
  ::kill(pid_t(handle_), SIGKILL);
  // Collects the child, which would otherwise stay as a zombie. SIGKILL cannot be caught, so
  // waiting without a limit is acceptable.
  wait();
}

void ChildProcess::send_signal(int signal) {
  // handle_ stays set: the child may survive the signal, and its end must still be collected by
  // wait() or kill().
  if (handle_) ::kill(pid_t(handle_), signal);
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void set_runtime_dir(const std::string& dir) { set_env("XDG_RUNTIME_DIR", dir); }

long process_id() { return long(::getpid()); }

#endif

std::string make_temp_dir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::random_device random;
  for (;;) {
    const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(process_id()) + "-" + std::to_string(random()));
    std::error_code error;
    // False without an error means the folder already exists, so another random name is tried; a
    // real error gives an empty string.
    if (fs::create_directory(dir, error)) {
      fs::permissions(dir, fs::perms::owner_all, error);  // this user's alone, as mkdtemp makes it
      return platform::utf8_path(dir);
    }
    if (error) return {};
  }
}

}  // namespace test_support
