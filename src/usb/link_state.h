#pragma once
// The values the emulator link shares between the user-interface thread, the report receiver
// and the sender threads. One object per main window (the window owns it), so that two hosts
// can run in one test process; everything that touches the link gets a reference.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"

namespace usb {

class LinkState {
public:
  // The emulator-connected flag: set by a connection, cleared by disconnection and removal;
  // the receiver loops while it is set.
  std::atomic<bool> link_active{false};
  // True while a receiver thread runs: set by the connect step before the thread starts,
  // cleared by the thread as it leaves.
  std::atomic<bool> receiver_alive{false};
  // Millisecond ticks; every "%dms" in the log is tick_now - tick_prev. Written by the
  // receiver and by the senders.
  std::atomic<uint32_t> tick_now{0};
  std::atomic<uint32_t> tick_prev{0};

  int elapsed_ms() const { return int(tick_now.load() - tick_prev.load()); }

  // The handshake byte between the receiver and the senders; readable without the lock.
  uint8_t op_state() const { return op_state_.load(); }
  // Stores value under op_lock and wakes every waiter.
  void set_op_state(uint8_t value);
  // Waits until op_state differs from `from`, ends() is true or clock reaches deadline;
  // returns op_state then. ends() is read under op_lock: whoever makes it true calls wake().
  uint8_t wait_op_state_change(uint8_t from, platform::WaitClock& clock, platform::WaitClock::time_point deadline,
                               const std::function<bool()>& ends);
  // Wakes every waiter to look again at what it waits for.
  void wake();

  // Held by the receiver while it handles one report. A sender released by a report waits for
  // it before its transfer counts as ended, so that nothing the report still does (its failure
  // notice, say) lands in the next transfer.
  std::mutex report_in_hand;

private:
  std::atomic<uint8_t> op_state_{0};
  std::mutex op_lock;  // held while op_state_ is written
  std::condition_variable op_changed;
};

}  // namespace usb
