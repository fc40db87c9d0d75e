/*
 * Carries replies to the debug server on the window's thread; each test of server_ runs inside the
 * call, where the pointer may be read.
 */
#include "app/reply_route.h"

#include "debug/debug_server.h"
#include "programming/transfers.h"

void ReplyRoute::attach(debug::DebugServer& server, programming::Transfers& transfers) {
  server_ = &server;
  transfers_ = &transfers;
}

intptr_t ReplyRoute::request_reply(debug::ReplySource source, int value) {
  intptr_t result = 0;
  window_.call([&] {
    if (server_) result = server_->on_reply_request(value, source);
  });
  return result;
}

void ReplyRoute::verification_status(int value) {
  window_.call([&] {
    if (!server_) return;
    if (transfers_->busy())
      transfers_->hold_answer(value);
    else
      server_->on_reply_request(value, debug::FROM_DOWNLOAD);
  });
}

void ReplyRoute::finish_transfer(const std::function<std::optional<int>()>& end) {
  window_.call([&] {
    const std::optional<int> answer = end();
    // The optional is tested, not its value: an answer of 0 is sent, an empty one sends nothing.
    // end() runs even without a server.
    if (answer && server_) server_->on_reply_request(*answer, debug::FROM_DOWNLOAD);
  });
}
