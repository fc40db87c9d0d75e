#pragma once
// The sender of one emulator, wired to its USB library and to the handshake it shares with the
// report receiver. Every front end (the window, vuv-burn) burns through these same calls and
// differs only in the clock its sender waits by.

#include <memory>

#include "platform/clock.h"
#include "programming/transfers.h"
#include "usb/link_state.h"
#include "usb/usbio.h"

namespace session {

// usbio and state outlive the sender it returns.
std::unique_ptr<programming::Transfers> make_transfers(usb::Usbio& usbio, usb::LinkState& state,
                                                       const programming::Timing& timing, platform::WaitClock& clock);

}  // namespace session
