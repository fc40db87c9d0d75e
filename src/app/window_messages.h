#pragma once
// The main window's own message numbers: the pages' buttons, the configuration tab's load and
// the results shown on the emulator page. The layers below never send them; they speak
// through interfaces of their own (usb::ReceiverEvents, debug::ReplyRequests).

namespace app {

inline constexpr unsigned WM_USER = 0x0400;

inline constexpr unsigned MSG_CONNECT = WM_USER + 100;             // connect or disconnect the emulator
inline constexpr unsigned MSG_ENTER_BOOTLOADER = WM_USER + 101;    // firmware page: enable update
inline constexpr unsigned MSG_START_FIRMWARE = WM_USER + 102;      // firmware page: start update
inline constexpr unsigned MSG_LOAD_FILE = WM_USER + 103;           // load the emulation file
inline constexpr unsigned MSG_START_DOWNLOAD = WM_USER + 104;      // program download and burn
inline constexpr unsigned MSG_SHOW_FAIL = WM_USER + 105;           // fail display
inline constexpr unsigned MSG_SHOW_PASS = WM_USER + 106;           // pass display
inline constexpr unsigned MSG_CONFIRM_JOB = WM_USER + 107;         // production page: confirm the job
inline constexpr unsigned MSG_LEAVE_OPERATOR = WM_USER + 108;      // production page: leave operator mode

}  // namespace app
