#pragma once
// A bound on something that must end, for the tests of what used to hang: a watch thread that
// ends the test program with a message when the scope has not been left in time. A hung call
// cannot be cancelled, so there is no failing softly: a test that met it would never end.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class Deadline {
public:
  Deadline(std::chrono::milliseconds bound, std::string what) : what_(std::move(what)) {
    watch_ = std::thread([this, bound] {
      std::unique_lock lock(mutex_);
      if (done_changed_.wait_for(lock, bound, [this] { return done_; })) return;
      std::fprintf(stderr, "%s: not done within %lld ms\n", what_.c_str(), static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::_Exit(1);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    watch_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watch_;
};

}  // namespace test_support
