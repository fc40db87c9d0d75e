#include "desktop/win32/win32_desktop.h"

#include "platform/beep.h"

#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <stdexcept>

#include "desktop/win32/win32_dialog.h"
#include "desktop/win32/win32_event_loop.h"
#include "desktop/win32/win32_hand_over.h"
#include "desktop/win32/win32_text.h"
#include "res/templates.h"

namespace platform {

namespace {

// The manifest asks for per-monitor (v2) awareness; this covers a program started without it.
void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  if (HMODULE user = GetModuleHandleW(L"user32.dll")) {
    auto set = reinterpret_cast<SetContext>(reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")));
    if (set) set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
}

// A GUI program gets no console. Started from one with its output not redirected, it writes
// there (--help, --version, --log-stdout); redirected output stays where it was sent.
void print_to_parent_console() {
  if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  SetConsoleOutputCP(CP_UTF8);
  std::freopen("CONOUT$", "w", stdout);
  if (GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_UNKNOWN) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace

struct Win32Desktop::Impl {
  bool sockets_started = false;
  bool com_started = false;
  std::unique_ptr<Win32EventLoop> loop;
  std::unique_ptr<Win32DialogFactory> dialogs;
};

Win32Desktop::Win32Desktop(int&, char**, bool text_only) : impl_(std::make_unique<Impl>()) {
  print_to_parent_console();
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error(res::SOCKETS_FAILED);
  impl_->sockets_started = true;
  if (!text_only) {
    become_dpi_aware();
    // The taskbar button's progress and the shell's dialogs are COM objects of this thread.
    impl_->com_started = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_TAB_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    impl_->dialogs = std::make_unique<Win32DialogFactory>();
    // MessageBeep only queues the sound: safe from any thread.
    set_beep_handler([](Beep kind) { MessageBeep(kind == Beep::Error ? MB_ICONHAND : MB_OK); });
  }
  impl_->loop = std::make_unique<Win32EventLoop>();
}

Win32Desktop::~Win32Desktop() {
  if (impl_->dialogs) set_beep_handler(nullptr);
  impl_->loop.reset();
  impl_->dialogs.reset();
  if (impl_->com_started) CoUninitialize();
  if (impl_->sockets_started) WSACleanup();
}

EventLoop& Win32Desktop::loop() { return *impl_->loop; }

DialogFactory& Win32Desktop::dialogs() {
  if (!impl_->dialogs) throw std::logic_error("Win32Desktop: no dialogs in a text-only run");
  return *impl_->dialogs;
}

bool Win32Desktop::hand_over(uint16_t port, const std::string& utf8_path) { return win32::hand_over(port, utf8_path); }

void Win32Desktop::accept_hand_overs(Dialog& main_dialog, uint16_t port) {
  win32::accept_hand_overs(dynamic_cast<Win32Dialog&>(main_dialog).hwnd(), port);
}

std::vector<std::string> Win32Desktop::arguments() const {
  std::vector<std::string> result;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return result;
  for (int i = 0; i < count; ++i) result.push_back(win32::utf8(words[i]));
  LocalFree(words);
  return result;
}

}  // namespace platform
