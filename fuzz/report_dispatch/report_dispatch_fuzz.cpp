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
#include "usb/status_dispatch.h"

namespace {

class NullWindow : public platform::MessageWindow {
public:
  intptr_t send(unsigned msg, uintptr_t, intptr_t lparam) override {
    if (msg < platform::MSG_SHOW_FAIL || msg > platform::MSG_REPLY_REQUEST || (lparam != 0 && lparam != 2))
      __builtin_trap();
    return 0;
  }
  void post(unsigned, uintptr_t, intptr_t) override {}
  bool call(const std::function<void()>& fn) override {
    fn();
    return true;
  }
};

class NullControls : public usb::ReceiverControls {
public:
  void enable_firmware_buttons() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static logging::TextLogPane log;
  static NullWindow window;
  static NullControls controls;
  static usb::LinkState state;
  if (size == 0) return 0;
  const uint8_t file_position = data[0];
  // An exactly-sized heap copy, so that any read past the buffer is caught.
  std::vector<uint8_t> report(usb::RECEIVE_BUFFER_SIZE, 0);
  std::memcpy(report.data(), data + 1, std::min(size - 1, report.size()));

  size_t replies = 0;
  usb::ReportDispatcher dispatcher(
      state, {&log, &controls, &window,
              [&](const uint8_t* r, size_t length) {
                for (size_t i = 0; i < length; ++i) replies += r[i];
              },
              [&] { return file_position; }});
  state.set_op_state(0);
  state.tick_now = uint32_t(size * 7919);
  dispatcher.dispatch(report.data());
  const uint8_t op = state.op_state();
  if (op != 0 && op != 1 && op != 3 && op != 6 && op != 7) __builtin_trap();

  usb::Report frame{};
  std::memcpy(frame.data(), report.data(), frame.size());
  (void)usb::parse_hello(frame);
  (void)usb::parse_answer(frame);
  (void)replies;
  return 0;
}
