/*
 * Changes and waits on the handshake byte under one lock, so that no change falls between a
 * waiter's check and its sleep.
 */
#include "usb/link_state.h"

namespace usb {

void LinkState::set_op_state(uint8_t value) {
  {
    std::lock_guard lock(op_lock);
    op_state_ = value;
  }
  op_changed.notify_all();
}

uint8_t LinkState::wait_op_state_change(uint8_t from, platform::WaitClock& clock,
                                        platform::WaitClock::time_point deadline, const std::function<bool()>& ends) {
  std::unique_lock lock(op_lock);
  while (op_state_.load() == from && !ends() && clock.now() < deadline) clock.wait_until(op_changed, lock, deadline);
  return op_state_.load();
}

// The empty lock makes a waiter that has just checked ends() reach its sleep first, so the notify
// finds it.
void LinkState::wake() {
  { std::lock_guard lock(op_lock); }
  op_changed.notify_all();
}

}  // namespace usb
