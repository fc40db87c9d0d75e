// Any bytes as an emulator report: the receiver's dispatch logs, notifies and sets the
// handshake byte without touching memory outside the 65-byte buffer, and leaves the handshake
// at a value the senders know. The same bytes go through the socket link's frame parsers.
//   fuzz_report_dispatch fuzz/report_dispatch/corpus
// Input: byte 0 is the file's position field; the rest fills the receive buffer (zero-padded).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "log/log.h"
#include "usb/socket_link.h"
#include "receiver_events.h"
#include "usb/commands.h"
#include "usb/status_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static logging::TextLogPane log;
  static usb::LinkState state;
  if (size == 0) return 0;
  const uint8_t file_position = data[0];
  // An exactly-sized heap copy, so that any read past the buffer is caught.
  std::vector<uint8_t> report(usb::RECEIVE_BUFFER_SIZE, 0);
  std::memcpy(report.data(), data + 1, std::min(size - 1, report.size()));

  size_t replies = 0;
  test_support::RecordingReceiverEvents events;
  events.on_debug_reply = [&](const uint8_t* r, size_t length) {
    for (size_t i = 0; i < length; ++i) replies += r[i];
  };
  events.file_position_value = file_position;
  usb::ReportDispatcher dispatcher(state, log, events);
  state.set_op_state(usb::OP_UNCHANGED);
  state.tick_now = uint32_t(size * 7919);
  dispatcher.dispatch(report.data());
  const uint8_t op = state.op_state();
  if (op != usb::OP_UNCHANGED && op != usb::FLASH_OK && op != usb::FLASH_FAILED && op != usb::OTP_FAILED &&
      op != usb::OTP_OK)
    __builtin_trap();
  // The only reply values the receiver gives are a verification status: 0 or 2.
  for (const auto& e : events.events())
    if (e.kind == test_support::RecordingReceiverEvents::Kind::Reply && e.value != 0 && e.value != 2) __builtin_trap();

  usb::Report frame{};
  std::memcpy(frame.data(), report.data(), frame.size());
  (void)usb::parse_hello(frame);
  (void)usb::parse_answer(frame);
  (void)replies;
  return 0;
}
