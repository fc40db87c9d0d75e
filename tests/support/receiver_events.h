#pragma once
// Stand-ins for what the layers tell the window: the report receiver's events, recorded in the
// order they came, and reply requests answered straight by a debug server.

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "platform/message_window.h"
#include "usb/link_state.h"
#include "usb/status_dispatch.h"

namespace test_support {

class RecordingReceiverEvents : public usb::ReceiverEvents {
public:
  enum class Kind { Fail, Pass, Reply, FailedResult };
  struct Event {
    Kind kind;
    int value = 0;          // Reply: the value
    int op_state_seen = -1; // op_state when the event came; -1 without a LinkState
    bool operator==(const Event&) const = default;
  };

  // With a window, each event is recorded through MessageWindow::call, so the receiver waits
  // for the window's thread as it does with the real window. With a LinkState, each event notes
  // op_state as it came.
  explicit RecordingReceiverEvents(platform::MessageWindow* window = nullptr, const usb::LinkState* state = nullptr)
      : window_(window), state_(state) {}

  void show_fail() override { record({Kind::Fail}); }
  void show_pass() override { record({Kind::Pass}); }
  void reply_request(int value) override { record({Kind::Reply, value}); }
  void failed_result() override { record({Kind::FailedResult}); }
  void firmware_may_start() override { ++firmware_buttons; }
  uint8_t file_position() override { return file_position_value; }
  void debug_reply(const uint8_t* report, size_t length) override {
    if (on_debug_reply) on_debug_reply(report, length);
  }

  std::vector<Event> events();

  uint8_t file_position_value = 0;
  std::function<void(const uint8_t* report, size_t length)> on_debug_reply;
  std::atomic<int> firmware_buttons{0};

private:
  void record(Event event);

  platform::MessageWindow* window_;
  const usb::LinkState* state_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Reply requests answered at once by the server, as the window's route does on its own thread.
// Nested requests past max_depth are dropped (a fuzzer's script may nest them without end).
class DirectReplies : public debug::ReplyRequests {
public:
  intptr_t request_reply(debug::ReplySource source, int value) override;

  debug::DebugServer* server = nullptr;
  int max_depth = INT_MAX;
  std::atomic<int> requests{0};

private:
  int depth_ = 0;
};

}  // namespace test_support
