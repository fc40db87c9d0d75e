#pragma once
// The virtual emulator at the level of the library's calls: each on_* is one call as the
// host made it, answered with the reports the hardware would send. It keeps the OTP chip and
// the burn in progress, the firmware flash and its bootloader, and the debug target.
//
// Threads: the on_* calls may come from several host threads at once; state_mutex_ serialises
// them with the run thread, which executes the target in slices while it runs (RunPace) and
// lets a waiting host call in between two slices. Reports are queued in the order they are
// made and handed to the ReportSink by the outbox thread, each no sooner than the scenario's
// report time after the one before; a host that closes the device takes its unread reports with
// it. Lock order: state, outbox, trace; and state, outbox, delivery.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/bootloader.h"
#include "model/debug_target.h"
#include "model/otp_chip.h"
#include "model/otp_programmer.h"
#include "model/report.h"
#include "model/scenario.h"
#include "model/trace_sink.h"

namespace emu {

// Where the device's reports go, on the outbox thread, one at a time and in order.
class ReportSink {
public:
  virtual ~ReportSink() = default;
  virtual void deliver(const Report& report) = 0;
  // The device was unplugged (after every report sent before it was delivered).
  virtual void unplugged() {}
};

class Device {
public:
  static constexpr int CALL_OK = 0;
  static constexpr int CALL_FAILED = -1;
  // System errors of a refused open, as the host's library reports them.
  static constexpr int OPEN_SHARING_VIOLATION = 32;
  static constexpr int OPEN_NOT_CONNECTED = 1167;
  static constexpr int BLOCK_BUFFER_BYTES = OtpProgrammer::BLOCK_BYTES_MAX;
  static constexpr int PIECE_MAX = 256;

  // chip: the starting chip (build_chip). trace may be null. The target runs the
  // instruction-set core (pic::TargetCore) with the program memory erased.
  Device(Scenario scenario, OtpChip chip, std::shared_ptr<TraceSink> trace = nullptr);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Set before the first call; the sink must outlive the device or be replaced by nullptr.
  void set_report_sink(ReportSink* sink);

  // 0, OPEN_SHARING_VIOLATION (held already, or the scenario refuses) or OPEN_NOT_CONNECTED.
  int on_open();
  void on_close();
  // The rest give CALL_OK or CALL_FAILED (not open, unplugged, malformed, or a fault).
  int on_set_led(int led, int mode);
  int on_uart_config(int setting);
  int on_qen_write(const uint8_t* bytes, int count);
  int on_otp_send(uint16_t offset, const uint8_t* data, int length);
  int on_qen_iap(int code, uint16_t word1, uint16_t word2, uint16_t word3);

  // The socket. remove_chip takes the chip out (the device then answers as with no chip in it)
  // and keeps it as a file when the scenario says where; insert_chip puts the scenario's next
  // chip in, or the one given. Each is told to the host that holds the device with status
  // ST_CHIP_REMOVED or ST_CHIP_INSERTED. False, with nothing done, when there is no chip to
  // take out or one is in the socket already. swap_chip takes out the chip there is, if any,
  // and puts the next one in.
  bool remove_chip();
  bool insert_chip(std::optional<OtpChip> chip = std::nullopt);
  void swap_chip();
  // The number of the chip in the socket or last taken out, counted from 1 (see ChipRhythm).
  int chip_number() const;
  // The device's name in the names of the kept chip files (NAME-chip-0001.txt); "emu" until set.
  void set_name(std::string name);

  // Takes the device off the bus: every later call fails.
  void unplug();
  bool is_unplugged() const { return unplugged_; }

  // The world the target's pins are in from here on: a stimulus, a waveform trace.
  void set_pin_world(std::unique_ptr<StimulusWorld> world);

  // Snapshots for tests and tools.
  OtpChip chip() const;
  TargetState target() const;
  bool target_running() const;
  std::vector<uint8_t> firmware_flash() const;
  FirmwareVersion firmware_version() const;
  bool in_bootloader() const;

private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    Report report;
    bool unplug = false;
  };
  // Forgets what was queued for the host that closed, and waits for a report already on its
  // way to it: the next host hears only its own answers.
  void drop_outbox();

  // The state lock for a host's call (or a snapshot): the run thread lets it in before its
  // next slice.
  std::unique_lock<std::mutex> lock_for_host() const;
  uint32_t now_ms() const;
  bool usable() const { return open_ && !unplugged_; }
  void trace(const TraceLine& line);
  // Queue reports (state lock held).
  void send(const std::vector<Report>& reports);
  void send_statuses(const std::vector<Status>& statuses);
  // A scenario fault for this step: fills the answer and returns true.
  bool faulted(Step step, int number, std::vector<Status>& answer) const;
  bool block_complete(int bytes) const;
  void take_block();  // the block buffer has been used; the next block starts empty
  void chip_changed();
  // Writes the chip taken out into the scenario's keep_removed folder, under the next number
  // no file there has yet.
  void keep_removed(const OtpChip& chip);
  std::vector<Status> blank_check(const uint8_t* bytes);
  void otp_command(const uint8_t* bytes, int count);
  // The scenario's operator: a chip whose burn has ended or whose blank check failed is swapped
  // swap_after_ms later, on the operator thread (started only for such a scenario).
  void chip_done();
  void operator_loop();
  void iap_command(int code, uint16_t word1, uint16_t word2, uint16_t word3);
  void load_target(int program_address, const uint16_t* sent, int count);
  // After the target ran or stepped (state lock held): a trace line for a watchdog reset, and
  // the chip takes the data EEPROM the program wrote.
  void note_target_events();
  void run_loop();
  void outbox_loop();

  const Scenario scenario_;
  const std::shared_ptr<TraceSink> trace_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

  mutable std::mutex state_mutex_;  // everything below up to the outbox
  bool open_ = false;
  std::atomic<bool> unplugged_{false};
  FirmwareVersion firmware_;
  OtpChip chip_;
  bool chip_file_failing_ = false;  // the last save of the chip file failed
  int chips_ = 0;                   // chips that have been in the socket
  int kept_ = 0;                    // the number of the last kept chip file
  bool keep_failing_ = false;       // the last kept chip file could not be written
  std::string name_ = "emu";
  OtpProgrammer programmer_{chip_};
  Bootloader bootloader_;
  DebugTarget target_;
  std::array<uint8_t, BLOCK_BUFFER_BYTES> block_{};
  std::vector<bool> arrived_ = std::vector<bool>(BLOCK_BUFFER_BYTES);  // bytes of the block received
  int pieces_ = 0;
  int otp_blocks_ = 0;   // burn commands since the last initialise
  int boot_blocks_ = 0;  // bootloader blocks since entering it
  mutable std::condition_variable run_wake_;
  mutable std::atomic<int> hosts_waiting_{0};  // calls waiting for the state lock
  // The device is ending: read by the run thread at every slice, without the state lock.
  std::atomic<bool> stopping_{false};

  std::mutex outbox_mutex_;  // guards outbox_, last_due_, sink_, outbox_stopping_
  // Held by the outbox thread while it hands a report to the sink (taken under outbox_mutex_).
  std::mutex delivery_mutex_;
  // Held by the outbox thread while it tells the sink of the unplug (taken without outbox_mutex_,
  // as the handler takes the bus's locks), whose handler may close the device (which waits for
  // delivery_mutex_) or drop the sink on the same thread: hence its own, re-entrant, lock, which
  // a sink change on any other thread waits for.
  std::recursive_mutex unplug_delivery_mutex_;
  std::condition_variable outbox_wake_;
  std::deque<Outgoing> outbox_;
  std::chrono::steady_clock::time_point last_due_{};
  ReportSink* sink_ = nullptr;
  bool outbox_stopping_ = false;

  std::mutex operator_mutex_;  // guards swap_due_, operator_stopping_; taken after state_mutex_
  std::condition_variable operator_wake_;
  std::optional<std::chrono::steady_clock::time_point> swap_due_;
  bool operator_stopping_ = false;

  std::thread run_thread_;
  std::thread outbox_thread_;
  std::thread operator_thread_;
};

// A device for a scenario: builds its chip (reading the chip file if any). Null with a reason
// in *error when the scenario's chip cannot be built.
std::unique_ptr<Device> make_device(const Scenario& scenario, std::shared_ptr<TraceSink> trace, std::string* error);

}  // namespace emu
