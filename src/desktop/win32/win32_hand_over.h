#pragma once
// One VUV per debugger port in a desktop session. The running program's main window carries a
// property naming its port; a later start for the same port finds that window, brings it to the
// front and hands it the file it was given (WM_COPYDATA, which the system already keeps to
// programs of the same integrity level). No <windows.h> here (see win32_window.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/win32/win32_window.h"

namespace platform::win32 {

// The longest path Windows takes (32,767 UTF-16 units), in UTF-8.
inline constexpr size_t HAND_OVER_MAX_BYTES = 32767 * 3;

// Marks dialog as the main window of the program listening on port.
void accept_hand_overs(Hwnd dialog, uint16_t port);

// Hands utf8_path ("" for none) to the marked window for port in this session; true when it
// took it (the caller's work is then done), false when there is none or it did not answer.
bool hand_over(uint16_t port, const std::string& utf8_path);

// A WM_COPYDATA that reached dialog (from sender, with the message's lparam): the path handed
// over ("" for none) when dialog is marked and the data is a hand-off from a program of this
// user in this session: tagged, at most HAND_OVER_MAX_BYTES of UTF-8 without a NUL. nullopt
// for anything else.
std::optional<std::string> received_hand_over(Hwnd dialog, Hwnd sender, intptr_t lparam);

}  // namespace platform::win32
