#include "session/emulator_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "session/emulator_link.h"
#include "usb/commands.h"
#include "usb/report.h"

namespace session {
namespace {

using namespace std::chrono_literals;

// A bus that shows one device only, so that this session's library opens that one.
class OneDeviceBus : public usb::DeviceBus {
public:
  OneDeviceBus(std::shared_ptr<usb::DeviceBus> origin, usb::DeviceInfo device)
      : origin_(std::move(origin)), device_(std::move(device)) {}
  std::vector<usb::DeviceInfo> enumerate(uint16_t vid, uint16_t pid) override {
    if (vid != device_.vid || pid != device_.pid) return {};
    return {device_};
  }
  std::unique_ptr<usb::Transport> make_transport(const usb::DeviceInfo& device) override {
    return origin_->make_transport(device);
  }

private:
  std::shared_ptr<usb::DeviceBus> origin_;
  usb::DeviceInfo device_;
};

bool wait_polling(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return done();
}

// Status codes that answer the connection (usb-protocol.md): the firmware's version, then the
// chip ready, or why not.
constexpr uint8_t VERSION_REPORT = 27;
bool chip_ready(uint8_t code) { return code == 0 || code == 35; }
// The blank check's answers.
constexpr uint8_t BLANK_CHECK_FAILED = 4;
constexpr uint8_t BLANK_CHECK_PASSED = 5;

}  // namespace

EmulatorSession::EmulatorSession(std::shared_ptr<usb::DeviceBus> origin, usb::DeviceInfo device, ChipMemory& memory,
                                 programming::Timing timing)
    : memory_(memory), timing_(timing), usbio_(std::make_shared<OneDeviceBus>(std::move(origin), std::move(device))) {
  usbio_.USBIO_SetDeviceID(usb::hid_class_guid(), usb::EMULATOR_DEVICE_ID);
  transfers_ = make_transfers(usbio_, state_, timing_, platform::system_wait_clock());
  link_ = std::make_unique<usb::DeviceLink>(usbio_, state_, controls_, log_, window_, events_, wait_polling);
}

EmulatorSession::~EmulatorSession() {
  transfers_->join();
  link_.reset();  // the receiver ends with the link, before the sender it tells goes
}

void EmulatorSession::Events::status_code(uint8_t code) {
  // Kept apart from the answers, which a burn or a blank check takes for itself: a chip put in
  // while one of them runs is still the next one to burn.
  if (code == usb::CHIP_INSERTED) session_.chip_inserted_ = true;
  {
    std::lock_guard lock(session_.answers_mutex_);
    session_.answers_.emplace_back(code, session_.state_.op_state());
  }
  session_.answered_.notify_all();
}

void EmulatorSession::Events::verify_mismatch(const usb::VerifyMismatch& mismatch) {
  std::lock_guard lock(session_.answers_mutex_);
  session_.mismatch_ = mismatch;
}

std::optional<usb::VerifyMismatch> EmulatorSession::take_mismatch() {
  std::lock_guard lock(answers_mutex_);
  return std::exchange(mismatch_, std::nullopt);
}

std::vector<std::pair<uint8_t, uint8_t>> EmulatorSession::take_answers() {
  std::lock_guard lock(answers_mutex_);
  return std::exchange(answers_, {});
}

BlankAnswer EmulatorSession::blank_check(uint16_t otp_size, uint16_t burn_offset) {
  take_answers();  // what came before answered something else
  const auto command = usb::blank_check_command(burn_offset, otp_size);
  if (usbio_.USBIO_QEN_WRITE(0, int(command.size()), command.data()) != 0) return BlankAnswer::no_answer;
  // Woken by the answer itself: the check sits in front of every production burn.
  std::optional<uint8_t> answer;
  std::unique_lock lock(answers_mutex_);
  const auto end = std::chrono::steady_clock::now() + timing_.answer_timeout;
  for (;;) {
    for (const auto& [code, step] : std::exchange(answers_, {}))
      if (code == BLANK_CHECK_FAILED || code == BLANK_CHECK_PASSED) answer = code;
    const auto now = std::chrono::steady_clock::now();
    if (answer || !state_.link_active || now >= end) break;
    // The link may go without a status: look again at least every 50 ms.
    answered_.wait_until(lock, std::min(end, now + 50ms));
  }
  lock.unlock();
  if (!answer) return BlankAnswer::no_answer;
  return *answer == BLANK_CHECK_PASSED ? BlankAnswer::blank : BlankAnswer::not_blank;
}

bool EmulatorSession::wait_chip_inserted(const std::function<bool()>& stop) {
  for (;;) {
    for (const auto& [code, step] : take_answers()) note_answer(memory_, code, step);
    if (chip_inserted_.exchange(false)) {
      memory_.chip_replaced();
      return true;
    }
    if (!state_.link_active || (stop && stop())) return false;
    std::this_thread::sleep_for(20ms);
  }
}

Connection EmulatorSession::connect() {
  link_->OnConnect();
  if (!state_.link_active)
    return usbio_.last_system_error() == usb::ERROR_SHARING_VIOLATION ? Connection::held : Connection::not_opened;
  memory_.connection_changed();
  std::vector<std::pair<uint8_t, uint8_t>> seen;
  auto answered = [&] {
    std::vector<std::pair<uint8_t, uint8_t>> more = take_answers();
    seen.insert(seen.end(), more.begin(), more.end());
    return std::any_of(seen.begin(), seen.end(), [](const auto& a) { return a.first != VERSION_REPORT; }) || !state_.link_active;
  };
  if (!wait_polling(answered, int(timing_.answer_timeout.count()))) return Connection::no_answer;
  const auto answer = std::find_if(seen.begin(), seen.end(), [](const auto& a) { return a.first != VERSION_REPORT; });
  if (answer == seen.end()) return Connection::gone;
  connect_code_ = answer->first;
  return chip_ready(connect_code_) ? Connection::ready : Connection::not_ready;
}

}  // namespace session
