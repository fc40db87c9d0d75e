#pragma once
// The main window's custom messages and the way other threads reach the window.

#include <cstdint>
#include <functional>

namespace platform {

inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_TIMER = 0x0113;

inline constexpr unsigned MSG_CONNECT = WM_USER + 100;             // connect or disconnect the emulator
inline constexpr unsigned MSG_ENTER_BOOTLOADER = WM_USER + 101;    // firmware page: enable update
inline constexpr unsigned MSG_START_FIRMWARE = WM_USER + 102;      // firmware page: start update
inline constexpr unsigned MSG_LOAD_FILE = WM_USER + 103;           // load the emulation file
inline constexpr unsigned MSG_START_DOWNLOAD = WM_USER + 104;      // program download and burn
inline constexpr unsigned MSG_SHOW_FAIL = WM_USER + 105;           // fail display
inline constexpr unsigned MSG_SHOW_PASS = WM_USER + 106;           // pass display
inline constexpr unsigned MSG_SOCKET_EVENT = WM_USER + 107;        // debugger socket event (posted)
inline constexpr unsigned MSG_REPLY_REQUEST = WM_USER + 108;       // answer the debugger

// A window that other threads talk to. Every call is safe from any thread.
class MessageWindow {
public:
  virtual ~MessageWindow() = default;

  // Runs the window's handler for msg and returns its result. On the window's own thread the
  // handler runs at once; from another thread the caller waits until the window's thread has
  // run it (that thread keeps serving such calls whenever it waits). Once the window has closed
  // nothing runs and the result is 0.
  virtual intptr_t send(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) = 0;

  // Queues msg for the window's thread and returns at once; dropped once the window has closed.
  virtual void post(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0) = 0;

  // Runs fn on the window's thread and waits for it, as send does. False when the window has
  // closed and fn did not run.
  virtual bool call(const std::function<void()>& fn) = 0;
};

}  // namespace platform
