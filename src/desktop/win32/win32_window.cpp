/*
 * Routes one thread's messages: pump_pending empties the queue into dispatch, which offers each
 * message to the registered dialogs before its own window procedure, while a message-only window
 * hands its messages to a handler function. The dialog list is thread-local, so registering,
 * setting accelerators and dispatching for a dialog must happen on one thread. set_accelerators
 * changes only dialogs already in the list, so register_dialog comes first.
 */
#include "desktop/win32/win32_window.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace platform::win32 {

namespace {

constexpr const wchar_t* CLASS_NAME = L"VuvMessageOnlyWindow";

struct ThreadDialog {
  HWND hwnd;
  HACCEL accelerators = nullptr;
};
thread_local std::vector<ThreadDialog> dialogs;

LRESULT CALLBACK message_only_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  // CreateWindowExW passes its last argument through here. Until it is stored, the pointer reads
  // null and messages take the default path.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(create->lpCreateParams));
  }
  auto* window = reinterpret_cast<MessageOnlyWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window && msg >= WM_USER) return window->handle(msg, wparam, lparam);
  if (window && msg == WM_TIMER) return window->handle(msg, wparam, lparam);
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

void register_class() {
  // The static registers the class once per process and keeps the result, so after a failure each
  // later construction throws too.
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = message_only_procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = CLASS_NAME;
    return RegisterClassExW(&wc);
  }();
  if (!atom) throw std::runtime_error("cannot register the message window class");
}

}  // namespace

MessageOnlyWindow::MessageOnlyWindow(Handler handler) : handler_(std::move(handler)) {
  register_class();
  hwnd_ = CreateWindowExW(0, CLASS_NAME, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) throw std::runtime_error("cannot create a message window");
}

MessageOnlyWindow::~MessageOnlyWindow() {
  // DestroyWindow sends further messages; with the pointer cleared they go to DefWindowProcW and
  // not to the object being destroyed.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

intptr_t MessageOnlyWindow::handle(unsigned msg, uintptr_t wparam, intptr_t lparam) {
  return handler_ ? handler_(msg, wparam, lparam) : 0;
}

void register_dialog(Hwnd dialog) { dialogs.push_back({dialog}); }

void unregister_dialog(Hwnd dialog) {
  std::erase_if(dialogs, [dialog](const ThreadDialog& d) { return d.hwnd == dialog; });
}

void set_accelerators(Hwnd dialog, HACCEL table) {
  for (ThreadDialog& d : dialogs)
    if (d.hwnd == dialog) d.accelerators = table;
}

void dispatch(MSG& msg) {
  // The keys first: the dialog manager would take F1 to the focused control's help.
  for (const ThreadDialog& d : dialogs)
    if (d.accelerators && IsWindowVisible(d.hwnd) && (msg.hwnd == d.hwnd || IsChild(d.hwnd, msg.hwnd)) &&
        TranslateAcceleratorW(d.hwnd, d.accelerators, &msg))
      return;
  // A true IsDialogMessageW has already processed the message, so it must not be dispatched again.
  for (const ThreadDialog& d : dialogs)
    if (IsWindowVisible(d.hwnd) && IsDialogMessageW(d.hwnd, &msg)) return;
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

bool pump_pending() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(int(msg.wParam));
      return false;
    }
    dispatch(msg);
  }
  return true;
}

unsigned registered_message(const wchar_t* name) { return RegisterWindowMessageW(name); }

}  // namespace platform::win32
