/*
 * Builds a sender whose USB calls and handshake are small functions over one emulator's library
 * and link state, so the sender itself needs neither type.
 */
#include "session/emulator_link.h"

#include <mutex>

namespace session {

std::unique_ptr<programming::Transfers> make_transfers(usb::Usbio& usbio, usb::LinkState& state,
                                                       const programming::Timing& timing, platform::WaitClock& clock) {
  // Matched by position, so the order of these functions matters. They hold references, as does
  // the handshake, which also needs clock to outlive the sender.
  programming::TransferUsb usb_calls{
      [&usbio](const uint8_t* bytes, int count) { return usbio.USBIO_QEN_WRITE(0, count, bytes); },
      [&usbio](uint16_t offset, const uint8_t* bytes, int length) { return usbio.USBIO_OTP_SEND(offset, size_t(length), bytes); },
      [&usbio](uint8_t code, uint16_t a, uint16_t b, uint16_t c) { return usbio.USBIO_QEN_IAP(code, a, b, c); },
      [&usbio] { return usbio.last_send_timed_out(); },
  };
  // The last function takes report_in_hand and frees it at once: it returns only after a holder
  // has let go.
  programming::Handshake handshake{
      [&state](uint8_t value) { state.set_op_state(value); },
      [&state, &clock](uint8_t waiting, platform::WaitClock::time_point deadline, const std::function<bool()>& ends) {
        return state.wait_op_state_change(waiting, clock, deadline, ends);
      },
      [&state] { state.tick_prev = platform::tick_ms(); },
      [&state] {
        const uint32_t now = platform::tick_ms();
        state.tick_now = now;
        // Unsigned subtraction survives a wrap: from 0xFFFFFFF0 to 0x10 gives 32.
        const uint32_t elapsed = now - state.tick_prev;
        state.tick_prev = now;
        return elapsed;
      },
      [&state] { state.wake(); },
      [&state] { std::lock_guard settled(state.report_in_hand); },
  };
  return std::make_unique<programming::Transfers>(std::move(usb_calls), std::move(handshake), timing, clock);
}

}  // namespace session
