#pragma once
// Millisecond ticks and local time, the two clocks the log and the senders read. Tests replace
// them with a fixed or stepped clock through ScopedClock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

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
// Now in UTC as ISO 8601 with milliseconds, "2027-01-04T23:59:59.123Z": the time a record keeps.
std::string utc_timestamp();
// The system's local time, also while a test's clock stands in for local_time (what names files).
LocalTime system_local_time();

// Replaces the clocks for the lifetime of the object (tests only; not thread-safe to create
// while other threads read the clocks).
class ScopedClock {
public:
  ScopedClock(std::function<uint32_t()> ticks, std::function<LocalTime()> time);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// The clock a worker thread measures its time-outs and pauses by. The system's is the steady
// clock; a test's moves only when the test says, so that a 10 s time-out costs no real time.
class WaitClock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // Waits on changed (lock held, as std::condition_variable::wait_until) until it is notified
  // or the clock reaches deadline; may return early, so callers look again at what they wait for.
  virtual void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                          time_point deadline) = 0;
};

// The steady clock as a WaitClock.
WaitClock& system_wait_clock();

}  // namespace platform
