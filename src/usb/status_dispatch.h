#pragma once
// What the host does with each report the emulator sends: status reports become log lines,
// beeps, re-enabled buttons, pass/fail notices, reply requests and the handshake byte, all
// from one table; debug replies go to the debug server's decoding.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "log/log_pane.h"
#include "platform/message_window.h"
#include "usb/link_state.h"

namespace usb {

enum class StatusLine : uint8_t {
  Text,               // format(elapsed)
  TextThenAddress,    // format(elapsed), then second(adr, org, rd, elapsed)
  TrimThenFrequency,  // format(trim, elapsed), then the oscillator frequency line
  VersionCheck,       // the firmware version line
  Position2K,         // the 2K-mode position line
  Position1K,         // the 1K-mode position line
};
enum class StatusBeep : uint8_t { None, Ok, Error };
enum class StatusNotice : uint8_t { None, Fail, Pass, FailThenReply2, PassThenReply0 };

struct StatusRow {
  uint8_t code;
  StatusLine line;
  const char* format;
  const char* second;  // TextThenAddress only
  StatusBeep beep;
  bool enable_buttons;  // the firmware page's buttons 1027 and 1026
  StatusNotice notice;
  uint8_t op_state;     // 0: unchanged
};

// The row for a code; codes outside the table get the row of unknown codes.
const StatusRow& status_row(uint8_t code);

inline constexpr uint32_t EXPECTED_FIRMWARE_VERSION = 0xADC02006;

// The position lines of a refused burn (formats with one %d), or nullptr for no line.
const char* position_line_1k(uint8_t chip_field, uint8_t file_field);
const char* position_line_2k(uint8_t chip_field, uint8_t file_field);

// Enables the firmware page's buttons 1027 and 1026. Called on the receiver thread; the
// window carries it over to its own thread.
class ReceiverControls {
public:
  virtual ~ReceiverControls() = default;
  virtual void enable_firmware_buttons() = 0;
};

// The window references and seams handed to the receiver.
struct ReceiverContext {
  logging::LogPane* log = nullptr;            // the log pane 1036, written through worker_log
  ReceiverControls* controls = nullptr;
  platform::MessageWindow* window = nullptr;   // fail, pass and reply requests, sent synchronously
  // The debug server's decoding of a debug reply (the whole 65-byte buffer); may be empty.
  std::function<void(const uint8_t* report, size_t length)> debug_reply;
  // The file's position field for a refused burn: the high byte of configuration word 2 in
  // the download buffer's information block. Empty: 0.
  std::function<uint8_t()> file_position;
  // Told after a status report with a failed result has been fully handled (its messages
  // sent, op_state set), so that a waiting sender that ends on it comes after them. May be empty.
  std::function<void()> failed_result;
  // Told each status report's code before it is acted on (op_state still names the step the
  // sender waits on), so that the window can keep what the chip answered. May be empty.
  std::function<void(uint8_t code)> status_code;
};

// Acts on one 65-byte receive buffer with tick_now already set; runs on the receiver thread.
class ReportDispatcher {
public:
  ReportDispatcher(LinkState& state, ReceiverContext context);
  void dispatch(const uint8_t* report);

private:
  void status(const uint8_t* report);
  void log_line(const StatusRow& row, const uint8_t* report);

  LinkState& state_;
  ReceiverContext context_;
};

}  // namespace usb
