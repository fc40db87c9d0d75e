// vuv.com: runs vuv.exe at the console it was started from. vuv.exe is a windowed program: cmd
// does not wait for it, and what it prints (--help, --version, --log-stdout) lands after cmd's
// next prompt. cmd prefers vuv.com to vuv.exe for "vuv": this program starts vuv.exe from its
// own folder with the same arguments and this console's standard handles, waits for it and
// ends with its exit status.

#include <windows.h>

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

// A standard handle vuv.exe may inherit; nullptr when there is none.
HANDLE inheritable(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

void print_error(const std::wstring& text) {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(err, &mode)) {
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
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  // vuv.exe writes UTF-8; a console shows it as such while vuv.exe runs.
  const UINT code_page = GetConsoleOutputCP();
  if (code_page) SetConsoleOutputCP(CP_UTF8);
  // A new process group: should vuv.exe attach to this console, Ctrl+C does not end it
  // behind its own rule's back.
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                      nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (h) CloseHandle(h);
  if (!started) {
    if (code_page) SetConsoleOutputCP(code_page);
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
  if (code_page) SetConsoleOutputCP(code_page);
  return int(status);
}
