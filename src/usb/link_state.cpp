#include "usb/link_state.h"

namespace usb {

void LinkState::set_op_state(uint8_t value) {
  {
    std::lock_guard lock(op_lock);
    op_state_ = value;
  }
  op_changed.notify_all();
}

uint8_t LinkState::wait_op_state_change(uint8_t from, std::chrono::milliseconds timeout) {
  std::unique_lock lock(op_lock);
  op_changed.wait_for(lock, timeout, [&] { return op_state_.load() != from; });
  return op_state_.load();
}

}  // namespace usb
