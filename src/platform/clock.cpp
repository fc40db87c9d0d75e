#include "platform/clock.h"

#include <cstdio>
#include <chrono>
#include <ctime>

namespace platform {
namespace {
std::function<uint32_t()> tick_override;
std::function<LocalTime()> time_override;
}  // namespace

uint32_t tick_ms() {
  if (tick_override) return tick_override();
  using namespace std::chrono;
  // The cast keeps the low 32 bits, so intervals need unsigned subtraction: from 0xFFFFFFFB to 5
  // is 10 ms.
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

LocalTime local_time() {
  if (time_override) return time_override();
  return system_local_time();
}

LocalTime system_local_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return {tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &seconds);
#else
  gmtime_r(&seconds, &tm);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return text;
}

ScopedClock::ScopedClock(std::function<uint32_t()> ticks, std::function<LocalTime()> time) {
  tick_override = std::move(ticks);
  time_override = std::move(time);
}

// Returns to the real clocks, not to those of an enclosing ScopedClock.
ScopedClock::~ScopedClock() {
  tick_override = nullptr;
  time_override = nullptr;
}

namespace {
class SteadyWaitClock : public WaitClock {
public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, time_point deadline) override {
    changed.wait_until(lock, deadline);
  }
};
}  // namespace

WaitClock& system_wait_clock() {
  static SteadyWaitClock clock;
  return clock;
}

}  // namespace platform
