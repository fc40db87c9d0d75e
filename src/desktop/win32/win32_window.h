#pragma once
// Small pieces every part of the backend shares: a hidden message-only window whose messages go
// to a function, and the message pump that serves sent messages, posted messages and the
// keyboard navigation of the thread's dialogs. No <windows.h> here: plain headers that define
// names Windows also defines as macros (FD_READ, WM_USER) can be included beside this one.

#include <cstdint>
#include <functional>

struct HWND__;
struct HACCEL__;
struct tagMSG;

namespace platform::win32 {

using Hwnd = HWND__*;

// A message-only window (HWND_MESSAGE) on the creating thread. Gone with the object: messages
// still queued for it are dropped with it.
class MessageOnlyWindow {
public:
  using Handler = std::function<intptr_t(unsigned msg, uintptr_t wparam, intptr_t lparam)>;
  explicit MessageOnlyWindow(Handler handler);
  ~MessageOnlyWindow();
  MessageOnlyWindow(const MessageOnlyWindow&) = delete;
  MessageOnlyWindow& operator=(const MessageOnlyWindow&) = delete;

  Hwnd hwnd() const { return hwnd_; }
  // What the window procedure calls for each message; 0 unless the handler answers.
  intptr_t handle(unsigned msg, uintptr_t wparam, intptr_t lparam);

private:
  Handler handler_;
  Hwnd hwnd_ = nullptr;
};

// The thread's top-level dialogs take their keyboard navigation (Tab, Enter, Esc) from the pump.
void register_dialog(Hwnd dialog);
void unregister_dialog(Hwnd dialog);
// Keys that choose the dialog's commands while the focus is anywhere in it (null: none).
void set_accelerators(Hwnd dialog, HACCEL__* table);

// Translates and dispatches one message, giving a dialog of the thread the first look.
void dispatch(tagMSG& msg);

// Serves every message waiting for this thread; false when WM_QUIT came (it is posted again
// for the outer loop).
bool pump_pending();

// A message number of this program's own, the same in every thread (RegisterWindowMessage).
unsigned registered_message(const wchar_t* name);

}  // namespace platform::win32
