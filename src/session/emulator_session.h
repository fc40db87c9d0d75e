#pragma once
// One emulator for a front end without a window (vuv-burn, a test): its USB library opened on
// that emulator alone, the link and its report receiver, the sender, the connect handshake, and
// the run's memory of its chip. Its calls block the caller's thread; the receiver runs on its own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log_pane.h"
#include "platform/message_window.h"
#include "programming/transfers.h"
#include "session/chip_memory.h"
#include "usb/transport.h"
#include "usb/device_link.h"
#include "usb/link_state.h"
#include "usb/status_dispatch.h"
#include "usb/usbio.h"

namespace session {

// How the emulator answered the connection.
enum class Connection {
  ready,       // its chip answered ready (status 0 or 35)
  held,        // another program holds it
  not_opened,  // it would not open
  no_answer,   // it did not answer the connection in time
  gone,        // it left before its chip answered
  not_ready,   // its chip answered, not ready: chip_code says how
};

// How the chip in a socket answered the blank check.
enum class BlankAnswer { blank, not_blank, no_answer };

class EmulatorSession {
public:
  // memory outlives the session (the run keeps it across sessions of the same emulator).
  EmulatorSession(std::shared_ptr<usb::DeviceBus> origin, usb::DeviceInfo device, ChipMemory& memory,
                  programming::Timing timing);
  ~EmulatorSession();
  EmulatorSession(const EmulatorSession&) = delete;
  EmulatorSession& operator=(const EmulatorSession&) = delete;

  // Opens the emulator and waits for its chip's answer to the connection.
  Connection connect();
  // The status code of the chip's answer to the connection.
  uint8_t connect_code() const { return connect_code_; }

  ChipMemory& memory() { return memory_; }
  programming::Transfers& transfers() { return *transfers_; }
  const logging::TextLogPane& log() const { return log_; }
  logging::LogPane& log_pane() { return log_; }
  const programming::Timing& timing() const { return timing_; }
  // The status codes the emulator has answered since it connected, with the step the sender
  // waited on as each came; taken by the caller, so each is taken once.
  std::vector<std::pair<uint8_t, uint8_t>> take_answers();
  // Asks whether the chip's words [burn_offset, burn_offset + otp_size) are blank and waits for
  // the answer (status 5 blank, 4 not), at most the answer time-out.
  BlankAnswer blank_check(uint16_t otp_size, uint16_t burn_offset);
  // Waits until the emulator says a chip was put into its socket; false when it left or stop()
  // said to give up first. The chip memory forgets the chip taken out.
  bool wait_chip_inserted(const std::function<bool()>& stop);
  // The word whose verification failed last, since the previous call; taken once.
  std::optional<usb::VerifyMismatch> take_mismatch();
  // The emulator's name, as the log and the chip memory name it.
  std::string name() { return usbio_.device_name(); }
  // The file position field of the burn on its way, for the receiver's refusal lines.
  void set_file_position(uint8_t position) { events_.file_position_ = position; }

private:
  class Quiet : public usb::LinkEvents {
  public:
    void link_changed(bool) override {}
    void transfers_allowed(bool) override {}
  };
  // The caller's thread stands for the window: the link's calls run at once.
  class Direct : public platform::MessageWindow {
  public:
    intptr_t send(unsigned, uintptr_t, intptr_t) override { return 0; }
    void post(unsigned, uintptr_t, intptr_t) override {}
    bool call(const std::function<void()>& fn) override {
      fn();
      return true;
    }
  };
  class Events : public usb::ReceiverEvents {
  public:
    explicit Events(EmulatorSession& session) : session_(session) {}
    void show_fail() override {}
    void show_pass() override {}
    void reply_request(int) override {}
    void firmware_may_start() override {}
    void failed_result() override { session_.transfers_->notice_failure(); }
    void status_code(uint8_t code) override;
    void verify_mismatch(const usb::VerifyMismatch& mismatch) override;
    uint8_t file_position() override { return file_position_; }
    std::atomic<uint8_t> file_position_{0};

  private:
    EmulatorSession& session_;
  };

  ChipMemory& memory_;
  programming::Timing timing_;
  logging::TextLogPane log_;
  usb::Usbio usbio_;
  usb::LinkState state_;
  Quiet controls_;
  Direct window_;
  Events events_{*this};
  std::unique_ptr<programming::Transfers> transfers_;
  std::unique_ptr<usb::DeviceLink> link_;
  uint8_t connect_code_ = 0;
  std::mutex answers_mutex_;
  std::vector<std::pair<uint8_t, uint8_t>> answers_;
  std::optional<usb::VerifyMismatch> mismatch_;
  std::condition_variable answered_;  // a status code came
  std::atomic<bool> chip_inserted_{false};  // the emulator said a chip went in, since the last wait for one
};

}  // namespace session
