#pragma once
// How the debug server asks for a reply to the debugger when an emulator reply completes an
// answer: on the receiver thread, synchronously (the call returns once the window's thread has
// answered), so that the next report the receiver reads comes after the answer.

#include <cstdint>

#include "debug/protocol.h"

namespace debug {

class ReplyRequests {
public:
  virtual ~ReplyRequests() = default;
  // Carries the request to the window's thread, where DebugServer::on_reply_request answers
  // it; returns its result, or 0 when the window has closed and nothing ran.
  virtual intptr_t request_reply(ReplySource source, int value) = 0;
};

}  // namespace debug
