/*
 * Records receiver events under a lock, on the window's thread when there is a window, and passes
 * reply requests straight to the debug server within a nesting limit.
 */
#include "receiver_events.h"

namespace test_support {

void RecordingReceiverEvents::record(Event event) {
  // Read before the hand-over to the window, so a wait there cannot change what is noted.
  if (state_) event.op_state_seen = state_->op_state();
  auto keep = [&] {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  };
  if (window_)
    window_->call(keep);
  else
    keep();
}

std::vector<RecordingReceiverEvents::Event> RecordingReceiverEvents::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

intptr_t DirectReplies::request_reply(debug::ReplySource source, int value) {
  ++requests;
  // The request is counted even when it is dropped. With max_depth 1, a request made inside
  // on_reply_request gets 0.
  if (!server || depth_ >= max_depth) return 0;
  ++depth_;
  const intptr_t result = server->on_reply_request(value, source);
  --depth_;
  return result;
}

}  // namespace test_support
