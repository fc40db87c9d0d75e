#pragma once
// The one path by which the debugger's last command gets its answer. Three parties ask:
//   - the report receiver, for a completed debug reply (debug::ReplyRequests, FROM_EMULATOR)
//     and for a download's verification status (usb::ReceiverEvents::reply_request, FROM_DOWNLOAD);
//   - the download's start and its sender, when a download ends without a verification
//     status (programming::TransferWindow::reply_request, FROM_DOWNLOAD, value 1).
// The rules, enforced here and in usb::ReportDispatcher::status:
//   - Synchronous: a request from a worker waits until the window's thread has answered
//     (MessageWindow::call). So the answer is on the socket before the receiver reads the next
//     report or the sender goes on, and a sender ending on a failed result ends after it.
//   - For one status report: the fail or pass notice, then the reply, then op_state, then the
//     failed result (usb/status_dispatch.cpp).
//   - Only the download answers a program write, and only the write waiting for it: a debug
//     reply or a time-out meanwhile carries value 0, which would read as a verified burn, and a
//     burn started at the window has no debugger to answer (DebugServer::on_reply_request checks
//     the source and answers the write by its connection).
//   - A verification status (value other than 1) from the download tells the running transfer
//     that the debugger has its answer, so that the transfer's end sends no second one.

#include <cstdint>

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

private:
  platform::MessageWindow& window_;
  debug::DebugServer* server_ = nullptr;      // touched on the window's thread only
  programming::Transfers* transfers_ = nullptr;
};
