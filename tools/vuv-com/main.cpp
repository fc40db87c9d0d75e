// vuv.com: runs vuv.exe at the console it was started from. vuv.exe is a windowed program: cmd
// does not wait for it, and what it prints (--help, --version, --log-stdout) lands after cmd's
// next prompt. cmd prefers vuv.com to vuv.exe for "vuv": this program starts vuv.exe from its
// own folder with the same arguments and its own standard handles (a console's output through
// a relay, below), waits for it and ends with its exit status.

#include <windows.h>

#include <cstring>
#include <string>

namespace {

constexpr DWORD NOT_STARTED = 1;  // vuv.exe could not be started

DWORD child_id = 0;
HANDLE child = nullptr;

// The arguments exactly as typed: what follows the program's own name, which ends at its
// closing quote or, unquoted, at the first blank (the rule every Windows program parses by).
std::wstring arguments_of(const wchar_t* line) {
  if (*line == L'"') {
    for (++line; *line && *line != L'"';) ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  const std::wstring rest = line;
  return rest.empty() || rest[0] == L' ' || rest[0] == L'\t' ? rest : L" " + rest;
}

// This program's folder with its trailing separator.
std::wstring own_folder() {
  std::wstring path(32768, L'\0');  // the longest path Windows knows
  path.resize(GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// A copy of handle that vuv.exe inherits; nullptr when there is none.
HANDLE inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// The bytes of UTF-8 text at the end of bytes[0, size) that start a character they do not end.
size_t cut_character(const char* bytes, size_t size) {
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

void write_console(HANDLE console, const char* utf8, size_t size) {
  if (size == 0) return;
  std::wstring text(size, L'\0');
  text.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, utf8, int(size), text.data(), int(text.size()))));
  DWORD written = 0;
  WriteConsoleW(console, text.data(), DWORD(text.size()), &written, nullptr);
}

// vuv.exe's output for a console. Its C runtime writes a console stream a byte at a time,
// and a console shows each byte of a UTF-8 character as a character of its own: vuv.exe
// writes into a pipe instead (a line at a time), and this thread shows the text.
struct Relay {
  HANDLE pipe = nullptr;     // the end this program reads
  HANDLE console = nullptr;
  HANDLE thread = nullptr;
};

DWORD WINAPI relay_text(void* argument) {
  const Relay& relay = *static_cast<Relay*>(argument);
  char bytes[4096];
  size_t kept = 0;  // a character cut by the end of a read, which the next read completes
  DWORD n = 0;
  while (ReadFile(relay.pipe, bytes + kept, DWORD(sizeof bytes - kept), &n, nullptr) && n > 0) {
    const size_t size = kept + n;
    kept = cut_character(bytes, size);
    write_console(relay.console, bytes, size - kept);
    std::memmove(bytes, bytes + size - kept, kept);
  }
  write_console(relay.console, bytes, kept);
  return 0;
}

// What vuv.exe gets for stdout or stderr: a pipe to a relay when it is a console, else a copy
// of the handle itself.
HANDLE output_for_child(DWORD which, Relay& relay) {
  const HANDLE handle = GetStdHandle(which);
  if (!is_console(handle)) return inheritable(handle);
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  if (!CreatePipe(&relay.pipe, &write_end, &inherited, 0)) return inheritable(handle);
  SetHandleInformation(relay.pipe, HANDLE_FLAG_INHERIT, 0);
  relay.console = handle;
  relay.thread = CreateThread(nullptr, 0, relay_text, &relay, 0, nullptr);
  return write_end;
}

void print_error(const std::wstring& text) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (is_console(err)) {
    WriteConsoleW(err, text.data(), DWORD(text.size()), &written, nullptr);
    return;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(size_t(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(), size, nullptr, nullptr);
  WriteFile(err, utf8.data(), DWORD(utf8.size()), &written, nullptr);
}

BOOL CALLBACK close_window_of_child(HWND window, LPARAM asked) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == child_id && IsWindowVisible(window) && !GetWindow(window, GW_OWNER)) {
    PostMessageW(window, WM_CLOSE, 0, 0);
    *reinterpret_cast<bool*>(asked) = true;
  }
  return TRUE;
}

// Ctrl+C and Ctrl+Break: vuv.exe's window gets the close its close box sends, so vuv.exe's own
// rule decides (it asks before it stops a burn); a vuv.exe with no window yet is ended.
// vuv.com goes on waiting, and ends with vuv.exe's exit status.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  bool asked = false;
  EnumWindows(close_window_of_child, reinterpret_cast<LPARAM>(&asked));
  if (!asked) TerminateProcess(child, STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

int main() {
  const std::wstring program = own_folder() + L"vuv.exe";
  std::wstring command_line = L"\"" + program + L"\"" + arguments_of(GetCommandLineW());

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  Relay relays[2];
  startup.hStdInput = inheritable(GetStdHandle(STD_INPUT_HANDLE));
  startup.hStdOutput = output_for_child(STD_OUTPUT_HANDLE, relays[0]);
  startup.hStdError = output_for_child(STD_ERROR_HANDLE, relays[1]);
  // A new process group: should vuv.exe attach to this console, Ctrl+C does not end it
  // behind its own rule's back.
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                      nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (h) CloseHandle(h);
  if (!started) {
    wchar_t* reason = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   reinterpret_cast<wchar_t*>(&reason), 0, nullptr);
    print_error(L"vuv: cannot start " + program + L": " + (reason ? reason : L"error " + std::to_wstring(error)) + L"\n");
    if (reason) LocalFree(reason);
    return int(NOT_STARTED);
  }
  CloseHandle(process.hThread);
  child = process.hProcess;
  child_id = process.dwProcessId;
  SetConsoleCtrlHandler(on_console_event, TRUE);

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = NOT_STARTED;
  GetExitCodeProcess(process.hProcess, &status);
  // The pipes end with vuv.exe (unless a program it started holds them: not for long).
  for (const Relay& relay : relays)
    if (relay.thread) WaitForSingleObject(relay.thread, 2000);
  return int(status);
}
