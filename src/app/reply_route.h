#pragma once
// The one path by which the debugger's last command gets its answer. Three parties ask:
//   - the report receiver, for a completed debug reply (debug::ReplyRequests, FROM_EMULATOR)
//     and for a download's verification status (verification_status, FROM_DOWNLOAD);
//   - the download's start, when it refuses or skips a program write (request_reply,
//     FROM_DOWNLOAD);
//   - the transfer's end, with the answer the download owes (finish_transfer, FROM_DOWNLOAD).
// The rules, enforced here and in usb::ReportDispatcher::status:
//   - Synchronous: a request from a worker waits until the window's thread has handled it
//     (MessageWindow::call). So the answer is settled before the receiver reads the next
//     report or the sender goes on, and a sender ending on a failed result ends after it.
//   - For one status report: the fail or pass notice, then the reply, then op_state, then the
//     failed result (usb/status_dispatch.cpp).
//   - Only the download answers a program write, and only the write waiting for it: a debug
//     reply or a time-out meanwhile carries value 0, which would read as a verified burn, and a
//     burn started at the window has no debugger to answer (DebugServer::on_reply_request checks
//     the source and answers the write by its connection).
//   - A download's answer goes out only once its transfer has ended: a verification status
//     while the transfer runs is held by it, and its end answers in the same step of the
//     window's thread that ends it. A debugger writes again the moment it reads the answer; the
//     write must find no transfer running.

#include <cstdint>
#include <functional>
#include <optional>

#include "debug/reply_requests.h"
#include "platform/message_window.h"

namespace debug {
class DebugServer;
}
namespace programming {
class Transfers;
}

class ReplyRoute : public debug::ReplyRequests {
public:
  explicit ReplyRoute(platform::MessageWindow& window) : window_(window) {}
  // The server that answers and the transfers told of a verification status. Before attach,
  // and once the window has closed, a request does nothing and gives 0.
  void attach(debug::DebugServer& server, programming::Transfers& transfers);

  // Any thread.
  intptr_t request_reply(debug::ReplySource source, int value) override;
  // The receiver's verification status of a download (0 verified, 2 failed): held by the
  // running transfer, answered at once when none runs. Any thread.
  void verification_status(int value);
  // Runs the transfer's end (programming::TransferEvents::finish) on the window's thread and
  // answers the program write with what it owes, in that one step. A worker thread.
  void finish_transfer(const std::function<std::optional<int>()>& end);

private:
  platform::MessageWindow& window_;
  debug::DebugServer* server_ = nullptr;      // touched on the window's thread only
  programming::Transfers* transfers_ = nullptr;
};
