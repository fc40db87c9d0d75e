#pragma once
// What the host does with each report the emulator sends: status reports become log lines,
// beeps, a firmware update allowed again, pass/fail notices, reply requests and the handshake byte, all
// from one table; debug replies go to the debug server's decoding. The window hears of it
// through ReceiverEvents.

#include <cstddef>
#include <cstdint>

#include "log/log_pane.h"
#include "usb/link_state.h"

namespace usb {

enum class StatusLine : uint8_t {
  Text,               // format(elapsed)
  TextThenAddress,    // format(elapsed), then second(adr, org, rd, elapsed)
  TrimThenFrequency,  // format(trim, elapsed), then the oscillator frequency line
  VersionCheck,       // the firmware version line
  PositionUsed,       // the used-position line of the mode the code refuses for (position_line)
};
enum class StatusBeep : uint8_t { None, Ok, Error };
enum class StatusNotice : uint8_t { None, Fail, Pass, FailThenReply2, PassThenReply0 };
// What a status says about the chip's positions, for a front end that remembers them: the chip
// refused a position as used (in the mode image::otp_mode_refused_by names for the code), a
// burn verified, or its words read back wrong.
enum class ChipAnswer : uint8_t { None, Used, Verified, VerifyFailed };

struct StatusRow {
  uint8_t code;
  StatusLine line;
  const char* format;
  const char* second;  // TextThenAddress only
  StatusBeep beep;
  bool firmware_may_start;  // a firmware update may start again
  StatusNotice notice;
  uint8_t op_state;     // an OpState; OP_UNCHANGED leaves it alone
  ChipAnswer chip;
};

// The row for a code; codes outside the table get the row of unknown codes.
const StatusRow& status_row(uint8_t code);

inline constexpr uint32_t EXPECTED_FIRMWARE_VERSION = 0xADC02006;

// The line of a used-position refusal with this code (a format with one %d) from the chip's
// and the file's position fields, or nullptr for no line.
const char* position_line(uint8_t code, uint8_t chip_field, uint8_t file_field);

// What the report receiver tells the window. Every call comes on the receiver thread and is
// synchronous: it returns once the window has acted, so the receiver's next step (the next
// notice, op_state, the next report) comes after it.
// Where a verification failed: the word's address, what was written and what the chip read.
struct VerifyMismatch {
  uint16_t address = 0;
  uint16_t expected = 0;
  uint16_t read = 0;
};

class ReceiverEvents {
public:
  virtual ~ReceiverEvents() = default;
  virtual void show_fail() = 0;
  virtual void show_pass() = 0;
  // A download's verification status for the debugger: 0 verified, 2 failed verification.
  virtual void reply_request(int value) = 0;
  // A firmware update may start again (the emulator's answer ended the last step).
  virtual void firmware_may_start() = 0;
  // A status report with a failed result has been fully handled (its notices given, op_state
  // set), so that a waiting sender that ends on it comes after them.
  virtual void failed_result() = 0;
  // Each status report's code before it is acted on (op_state still names the step the sender
  // waits on), so that the window can keep what the chip answered.
  virtual void status_code(uint8_t code) { (void)code; }
  // A verification failure's word, before its status_code.
  virtual void verify_mismatch(const VerifyMismatch& mismatch) { (void)mismatch; }
  // The file's position field for a refused burn: the high byte of configuration word 2 in the
  // download buffer's information block.
  virtual uint8_t file_position() { return 0; }
  // The debug server's decoding of a debug reply (the whole 65-byte buffer).
  virtual void debug_reply(const uint8_t* report, size_t length) { (void)report, (void)length; }
};

// Acts on one 65-byte receive buffer with tick_now already set; runs on the receiver thread.
class ReportDispatcher {
public:
  // log is the log, written through worker_log.
  ReportDispatcher(LinkState& state, logging::LogPane& log, ReceiverEvents& events);
  void dispatch(const uint8_t* report);

private:
  void status(const uint8_t* report);
  void log_line(const StatusRow& row, const uint8_t* report);

  LinkState& state_;
  logging::LogPane& log_;
  ReceiverEvents& events_;
};

}  // namespace usb
