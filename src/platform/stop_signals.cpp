#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/system_error.h"
#include <thread>

namespace platform {

namespace {

constexpr StopSignal CAUGHT[] = {TERMINATE, INTERRUPT, HANGUP};
static_assert(SIGHUP == HANGUP.number && SIGINT == INTERRUPT.number && SIGTERM == TERMINATE.number);

// The pipe's end the handler writes the signal's number into; -1 while nothing catches. A
// signal handler may only write to a descriptor, so the number reaches the reader thread, which
// hands it to the loop, through the pipe.
std::atomic<int> signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr unsigned char READER_END = 0;  // no signal has number 0

extern "C" void on_stop_signal(int number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const auto written = ::write(signal_pipe.load(), &byte, 1);  // full: one is enough
  errno = saved_errno;
}

// Shared with the calls posted to the loop, which may run after the StopSignals is gone; touched
// only on the loop's thread.
struct Delivery {
  std::function<void(const StopSignal&)> on_stop;
  bool live = true;
};

}  // namespace

struct StopSignals::Impl {
  int pipe[2] = {-1, -1};
  struct sigaction previous[std::size(CAUGHT)] = {};
  std::shared_ptr<Delivery> delivery;
  std::thread reader;
  std::string error;
};

StopSignals::StopSignals(EventLoop& loop, std::function<void(const StopSignal&)> on_stop)
    : impl_(std::make_unique<Impl>()) {
  impl_->delivery = std::make_shared<Delivery>(Delivery{std::move(on_stop)});
  if (::pipe2(impl_->pipe, O_CLOEXEC) != 0) {
    impl_->error = errno_text(errno);
    return;
  }
  // The handler never waits: a pipe full of numbers not yet read has told the reader enough.
  ::fcntl(impl_->pipe[1], F_SETFL, O_NONBLOCK);
  try {
    impl_->reader = std::thread([read_end = impl_->pipe[0], &loop, delivery = impl_->delivery] {
      for (;;) {
        unsigned char number = READER_END;
        const ssize_t got = ::read(read_end, &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || number == READER_END) return;
        for (const StopSignal& signal : CAUGHT)
          if (signal.number == number)
            loop.post([delivery, signal] {
              if (delivery->live) delivery->on_stop(signal);
            });
      }
    });
  } catch (const std::system_error& failure) {
    impl_->error = failure.what();
    ::close(impl_->pipe[0]);
    ::close(impl_->pipe[1]);
    return;
  }
  signal_pipe = impl_->pipe[1];
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(CAUGHT); ++i) ::sigaction(CAUGHT[i].number, &action, &impl_->previous[i]);
}

StopSignals::~StopSignals() {
  if (!impl_->reader.joinable()) return;
  for (size_t i = 0; i < std::size(CAUGHT); ++i) ::sigaction(CAUGHT[i].number, &impl_->previous[i], nullptr);
  // A handler already running has its descriptor and writes long before the close below.
  signal_pipe = -1;
  impl_->delivery->live = false;
  // The reader reads to the end mark; what comes after it is never read.
  const unsigned char end = READER_END;
  while (::write(impl_->pipe[1], &end, 1) < 0 && (errno == EINTR || errno == EAGAIN)) std::this_thread::yield();
  impl_->reader.join();
  ::close(impl_->pipe[0]);
  ::close(impl_->pipe[1]);
}

const std::string& StopSignals::error() const { return impl_->error; }

}  // namespace platform
