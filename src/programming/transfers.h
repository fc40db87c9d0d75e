#pragma once
// The transfers to the emulator: the program download with its OTP burn, and the firmware
// update through the bootloader. Each runs on a sender thread of its own, one at a time; the
// emulator's answers come back through the report receiver as op_state values.
//
// Threads: start_* and the notices run on the user-interface thread; the sender thread reaches
// the window only through TransferEvents (each call waits for the window's thread and does
// nothing once the window is gone). busy_ and the notices are atomics; the job data belong to
// the sender thread from its start to its end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/download_buffer.h"
#include "log/log_pane.h"
#include "platform/clock.h"
#include "programming/burn_job.h"
#include "usb/commands.h"

namespace programming {

// USBIO_QEN_WRITE, USBIO_OTP_SEND and USBIO_QEN_IAP; each returns 0 when the command went out.
struct TransferUsb {
  std::function<int(const uint8_t* bytes, int count)> qen_write;
  std::function<int(uint16_t offset, const uint8_t* bytes, int length)> otp_send;
  std::function<int(uint8_t code, uint16_t a, uint16_t b, uint16_t c)> qen_iap;
  // Whether the last failed call failed because the emulator took nothing in time (stopped, not
  // gone); may be empty.
  std::function<bool()> send_timed_out;
};

// The handshake byte shared with the report receiver.
struct Handshake {
  std::function<void(uint8_t)> set_op_state;
  // Waits while op_state equals waiting, ends() is false and the sender's clock is before
  // deadline; returns op_state then. ends() is read under the lock that wake() takes.
  std::function<uint8_t(uint8_t waiting, platform::WaitClock::time_point deadline, const std::function<bool()>& ends)>
      wait_change;
  // Millisecond ticks of the receiver's elapsed times: the sender restarts them.
  std::function<void()> start_ticks;            // tick_prev := now
  std::function<uint32_t()> finish_ticks;       // tick_now := now; returns now - prev; prev := now
  // Wakes the sender's wait to look at ends() again (a stop request, a refusal).
  std::function<void()> wake;
  // Returns once the receiver has wholly handled the report it is handling, if any: the
  // sender's last step before its transfer counts as ended.
  std::function<void()> settle;
};

// How a download ended: told once, at its end, to every front end alike, so that none reads the
// log's text to learn it.
struct TransferOutcome {
  enum class Kind {
    burned,       // every block and the information block burned and verified
    failed,       // the emulator or the chip refused or failed a step (its answer is logged)
    timed_out,    // the emulator did not answer a step in time
    send_failed,  // a command or a piece could not be sent (the emulator gone, a broken link)
    stopped,      // stopped on request before anything irreversible was sent
  };
  Kind kind = Kind::burned;
  // The first burn command had gone out: a download that did not burn may have left the chip
  // partly written.
  bool committed = false;
  std::string step;  // the step that timed out, as logged

  bool burned() const { return kind == Kind::burned; }
  bool cut_off() const { return committed && (kind == Kind::timed_out || kind == Kind::send_failed); }
};

// The line of a download that did not burn and that no answer of the emulator's explains: a
// time-out names its step, a cut-off says the chip may be partly written; empty otherwise. In
// the language chosen now, without a line end.
std::string outcome_line(const TransferOutcome& outcome);

// What a sender thread tells its front end as the transfer runs: its log lines, whether a
// transfer may start again (true once this one has ended), its progress. The window turns them
// into its controls; vuv-burn into its progress line.
struct TransferEvents {
  logging::LogPane* log = nullptr;
  std::function<void(bool may_start)> transfer_may_start;
  std::function<void(int percent)> progress;
  // The transfer's last step, synchronous on the window's thread: runs end() there, which ends
  // the transfer (busy() false) and gives the answer owed to the debugger's program write (1: no
  // verification status; none when nothing is owed), and answers the write with it in that same
  // step, so that a write the debugger sends the moment it reads the answer finds no transfer
  // running. The window carries the answer as a request from the download
  // (debug::FROM_DOWNLOAD), the only source that may answer a program write. When it is empty,
  // or the window has gone, the transfer ends all the same and nobody is answered.
  std::function<void(const std::function<std::optional<int>()>& end)> finish;
  // The transfer ended in success (the burn verified, the firmware accepted); may be empty.
  std::function<void()> completed;
  // A download's end, whatever it was, after everything else it does; may be empty.
  std::function<void(const TransferOutcome&)> ended;
};

struct Timing {
  std::chrono::milliseconds piece_pause{10};    // after every 256-byte piece
  std::chrono::milliseconds answer_timeout{10000};  // per emulator step
};

inline constexpr size_t PIECE_BYTES = 256;
inline constexpr size_t OTP_BLOCK_BYTES = 0x2000;
inline constexpr size_t FIRMWARE_BLOCK_BYTES = 0x800;
inline constexpr size_t FIRMWARE_MAX_BYTES = 65536;


class Transfers {
public:
  // clock measures the pauses and time-outs (tests pass one they move).
  Transfers(TransferUsb usb, Handshake handshake, Timing timing = {},
            platform::WaitClock& clock = platform::system_wait_clock());
  ~Transfers();

  bool busy() const { return busy_; }
  // 1 while a download sender runs, cleared when it completes successfully.
  bool write_thread() const { return write_thread_; }

  // Starts the sender thread; false (and nothing sent) when a transfer already runs.
  bool start_download(BurnJob job, TransferEvents window);
  bool start_firmware(std::vector<uint8_t> firmware, TransferEvents window);

  // The receiver reported a failed result (a refusal that sets no op_state among them): a
  // download waiting on the emulator ends now instead of at its time-out.
  void notice_failure();
  // The download's verification status for the debugger (0 verified, 2 failed), from the
  // receiver while the transfer runs: kept until the transfer's end answers with it. The first
  // answer owed stands: a download that has given up on the emulator (a time-out) owes 1 before
  // a late status comes.
  void hold_answer(int value);

  // Whether the running transfer has sent its first irreversible command (a burn block, a
  // flash programming command): from then on the chip or the flash is only consistent at its end.
  bool committed() const { return committed_; }
  // Asks a running sender to end at its next consistent point and returns at once: before it
  // has committed, at its next wait or piece; after, at its own end (each step still bounded by
  // the answer time-out), so that no half-burned position or half-written flash is left.
  void request_stop();
  // request_stop(), then joins the sender (the window is closing).
  void stop();
  // Waits for the sender thread to end (tests).
  void join();

private:
  bool begin();
  // The sender's last step: the transfer counts as ended once the report that ended it has
  // been wholly handled, and the debugger is answered only then.
  void end(const TransferEvents& window);
  void run_download(BurnJob job, const TransferEvents& window);
  void run_firmware(std::vector<uint8_t> firmware, const TransferEvents& window);
  // Sets op_state to waiting beforehand is the caller's; waits until it changes.
  enum class Outcome { Changed, TimedOut, Stopped, Refused };
  Outcome wait(uint8_t waiting, uint8_t* state);
  bool pause();
  bool stopping() const { return stop_ && !committed_; }

  TransferUsb usb_;
  Handshake handshake_;
  Timing timing_;
  platform::WaitClock& clock_;
  std::mutex pause_mutex_;  // with pause_changed_: a stop request ends a piece's pause
  std::condition_variable pause_changed_;
  std::thread thread_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> write_thread_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> committed_{false};
  std::atomic<bool> failure_noticed_{false};
  static constexpr int NOT_OWED = -1;
  std::atomic<int> answer_{NOT_OWED};  // owed to the debugger's program write at the end
};

}  // namespace programming
