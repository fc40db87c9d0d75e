#pragma once
// Millisecond ticks and local time, the two clocks the log and the senders read. Tests replace
// them with a fixed or stepped clock through ScopedClock.

#include <cstdint>
#include <functional>

namespace platform {

struct LocalTime {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int year = 0;  // 0: no date (a test's clock that gives only the time)
  int month = 0;
  int day = 0;
};

// Milliseconds since an arbitrary start, wrapping at 2^32 like the system tick count.
uint32_t tick_ms();
LocalTime local_time();

// Replaces the clocks for the lifetime of the object (tests only; not thread-safe to create
// while other threads read the clocks).
class ScopedClock {
public:
  ScopedClock(std::function<uint32_t()> ticks, std::function<LocalTime()> time);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
