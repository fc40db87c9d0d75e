#include "desktop/win32/win32_hand_over.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "desktop/win32/win32_text.h"

namespace platform::win32 {

namespace {

constexpr const wchar_t* PORT_PROPERTY = L"VuvHandOverPort";
constexpr ULONG_PTR HAND_OVER_TAG = 0x56555646;  // "VUVF"
constexpr UINT ANSWER_MS = 5000;

// A property's value is a handle: the port with a bit set, so that port 0 is not "no property".
HANDLE port_value(uint16_t port) { return reinterpret_cast<HANDLE>(uintptr_t(port) | 0x10000u); }

struct Search {
  HANDLE value;
  HWND found = nullptr;
};

BOOL CALLBACK find_marked(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  if (GetPropW(window, PORT_PROPERTY) != search->value) return TRUE;
  search->found = window;
  return FALSE;
}

// The user a process runs as, as its SID's bytes; empty when it cannot be read.
std::vector<BYTE> user_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> info(256);
  DWORD size = 0;
  std::vector<BYTE> sid;
  if (GetTokenInformation(token, TokenUser, info.data(), DWORD(info.size()), &size) ||
      (GetLastError() == ERROR_INSUFFICIENT_BUFFER && (info.resize(size), true) &&
       GetTokenInformation(token, TokenUser, info.data(), DWORD(info.size()), &size))) {
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (IsValidSid(user)) sid.assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// Whether the window belongs to a program of this user in this desktop session.
bool same_user_and_session(HWND window) {
  DWORD pid = 0;
  if (!window || !GetWindowThreadProcessId(window, &pid) || pid == 0) return false;
  DWORD own_session = 0, their_session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session) || !ProcessIdToSessionId(pid, &their_session) ||
      own_session != their_session)
    return false;
  if (pid == GetCurrentProcessId()) return true;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  const std::vector<BYTE> theirs = user_of(process);
  CloseHandle(process);
  const std::vector<BYTE> ours = user_of(GetCurrentProcess());
  return !ours.empty() && theirs == ours;
}

}  // namespace

void accept_hand_overs(Hwnd dialog, uint16_t port) { SetPropW(dialog, PORT_PROPERTY, port_value(port)); }

bool hand_over(uint16_t port, const std::string& utf8_path) {
  if (utf8_path.size() > HAND_OVER_MAX_BYTES) return false;
  Search search{port_value(port)};
  EnumWindows(find_marked, LPARAM(&search));
  if (!search.found || !same_user_and_session(search.found)) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(search.found, &pid);
  AllowSetForegroundWindow(pid);  // the user started this one: the running one may come forward
  MessageOnlyWindow sender({});   // names the sender, so the receiver can check whose it is
  COPYDATASTRUCT data{HAND_OVER_TAG, DWORD(utf8_path.size()), const_cast<char*>(utf8_path.data())};
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(search.found, WM_COPYDATA, WPARAM(sender.hwnd()), LPARAM(&data),
                             SMTO_ABORTIFHUNG | SMTO_BLOCK, ANSWER_MS, &answer) &&
         answer == TRUE;
}

std::optional<std::string> received_hand_over(Hwnd dialog, Hwnd sender, intptr_t lparam) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (!data || data->dwData != HAND_OVER_TAG || !GetPropW(dialog, PORT_PROPERTY)) return std::nullopt;
  if (data->cbData > HAND_OVER_MAX_BYTES || (data->cbData && !data->lpData)) return std::nullopt;
  if (!same_user_and_session(sender)) return std::nullopt;
  std::string path(static_cast<const char*>(data->lpData), data->cbData);
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (!path.empty() && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), nullptr, 0) == 0)
    return std::nullopt;
  return path;
}

}  // namespace platform::win32
