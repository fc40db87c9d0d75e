/*
 * Runs each reply request on the window's thread and returns the server's result to the caller.
 */
#include "app/reply_route.h"

#include "debug/debug_server.h"
#include "programming/transfers.h"

void ReplyRoute::attach(debug::DebugServer& server, programming::Transfers& transfers) {
  server_ = &server;
  transfers_ = &transfers;
}

intptr_t ReplyRoute::request_reply(debug::ReplySource source, int value) {
  // Stays 0 when no server is attached or the call runs nothing.
  intptr_t result = 0;
  window_.call([&] {
    if (!server_) return;
    if (source == debug::FROM_DOWNLOAD && value != debug::REPLY_NO_VERIFY && transfers_->busy())
      transfers_->notice_verification_reported();
    result = server_->on_reply_request(value, source);
  });
  return result;
}
