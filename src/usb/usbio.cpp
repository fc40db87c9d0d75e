/*
 * Keeps one open transport and the choice of device, and turns the library's calls into reports
 * written to or read from that transport. Senders and the receiver copy the shared pointer under
 * mutex_ and do their I/O after releasing it, so a close is not held up by a pending read and the
 * object outlives the call. A receive that finds the device lost sets gone_; from then on sends
 * fail, and the next open closes the stale transport first.
 */
#include "usb/usbio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/trace.h"

namespace usb {

Usbio::Usbio(std::shared_ptr<DeviceBus> bus) : bus_(std::move(bus)) {}

Usbio::~Usbio() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    transport = std::move(transport_);
  }
  if (transport) transport->close();
}

int Usbio::USBIO_SetDeviceID(const ClassGuid&, const char* device_id) {
  unsigned vid = 0, pid = 0;
  char tail = 0;
  // Exactly two conversions must succeed: "vid_03ec&pid_0206" gives 0x03EC and 0x0206, while one
  // more character at the end fills tail, makes the result 3 and is refused.
  if (!device_id || std::sscanf(device_id, "%*1[vV]%*1[iI]%*1[dD]_%4x&%*1[pP]%*1[iI]%*1[dD]_%4x%c", &vid, &pid, &tail) != 2)
    return 1;
  vid_ = uint16_t(vid);
  pid_ = uint16_t(pid);
  return 0;
}

uint32_t Usbio::USBIO_GetDeviceCount() {
  devices_ = bus_->enumerate(vid_, pid_);
  const uint32_t count = uint32_t(std::min<size_t>(devices_.size(), 255));
  std::optional<uint32_t> first_free, preferred;
  for (uint32_t i = 0; i < count; ++i) {
    if (devices_[i].held) continue;
    if (!first_free) first_free = i;
    if (!preferred_.empty() && emulator_name(devices_[i]) == preferred_) preferred = i;
  }
  // Three devices, the first held and none preferred, give 3 | (1 << 8) = 0x103. Index 0 also
  // results from an empty list, so the count in the low byte has to be looked at first.
  return count | (preferred.value_or(first_free.value_or(0)) << 8);
}

void Usbio::set_preferred(std::string name) { preferred_ = std::move(name); }

std::string Usbio::device_name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

int Usbio::USBIO_IsConnected() {
  std::lock_guard lock(mutex_);
  return transport_ && !gone_ ? 1 : 0;
}

int Usbio::USBIO_OpenDevice(int index) {
  {
    std::lock_guard lock(mutex_);
    if (transport_ && !gone_) return handle_;
  }
  std::shared_ptr<Transport> stale;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but closed after it, so other threads' calls do not wait on the
    // close.
    stale = std::move(transport_);
    handle_ = -1;
  }
  if (stale) stale->close();

  const std::vector<DeviceInfo> devices = bus_->enumerate(vid_, pid_);
  // Index is checked against a fresh list, not against devices_ from the last count.
  if (index < 0 || size_t(index) >= devices.size()) {
    std::lock_guard lock(mutex_);
    last_error_ = ERROR_FILE_NOT_FOUND;
    hint_.clear();
    return -1;
  }
  std::shared_ptr<Transport> transport = bus_->make_transport(devices[size_t(index)]);
  const int error = transport ? transport->open() : ERROR_FILE_NOT_FOUND;
  std::lock_guard lock(mutex_);
  last_error_ = error;
  hint_ = transport && error ? transport->failure_hint() : std::string();
  if (error) {
    VUV_TRACE("open %s failed: error %d\n", devices[size_t(index)].locator.c_str(), error);
    return -1;
  }
  transport_ = std::move(transport);
  handle_ = index;
  path_ = devices[size_t(index)].path;
  name_ = emulator_name(devices[size_t(index)]);
  gone_ = false;
  return handle_;
}

int Usbio::USBIO_CloseDevice(int handle) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mutex_);
    // A device marked gone can still be closed here; a second close finds transport_ empty and
    // returns 1.
    if (!transport_ || handle < 0 || handle != handle_) return 1;
    transport = std::move(transport_);
    handle_ = -1;
  }
  transport->close();
  return 0;
}

std::string Usbio::USBIO_GetDevicePathNameNew() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::shared_ptr<Transport> Usbio::current() const {
  std::lock_guard lock(mutex_);
  return gone_ ? nullptr : transport_;
}

int Usbio::send(const Report& report) {
  // Fetched before waiting for write_mutex_; if the device is closed during that wait, the
  // transport's contract makes the write fail.
  std::shared_ptr<Transport> transport = current();
  if (!transport) return 1;
  std::lock_guard lock(write_mutex_);
  const bool sent = transport->write_report(report);
  send_timed_out_ = !sent && transport->write_timed_out();
  return sent ? 0 : 1;
}

int Usbio::USBIO_SET_LED(uint8_t led, uint8_t mode) { return send(encode_set_led(led, mode)); }

int Usbio::USBIO_UART_CONFIG(uint8_t setting) { return send(encode_uart_config(setting)); }

int Usbio::USBIO_QEN_IAP(uint8_t code, uint16_t word1, uint16_t word2, uint16_t word3) {
  return send(encode_iap(code, word1, word2, word3));
}

int Usbio::USBIO_QEN_WRITE(int device, int count, const uint8_t* bytes) {
  if (device != 0 || count < 1 || size_t(count) > QEN_WRITE_MAX || !bytes) return 1;
  return send(encode_qen_write(uint8_t(device), bytes, size_t(count)));
}

int Usbio::USBIO_OTP_SEND(uint16_t offset, size_t length, const uint8_t* data) {
  if (length > OTP_PIECE_MAX || (length && !data)) return 1;
  std::shared_ptr<Transport> transport = current();
  if (!transport) return 1;
  // Held across the whole loop, so no other call's report lands between those of one piece. A
  // failure stops the piece with its earlier reports already sent.
  std::lock_guard lock(write_mutex_);
  send_timed_out_ = false;
  for (const Report& report : encode_otp_piece(offset, data, length))
    if (!transport->write_report(report)) {
      send_timed_out_ = transport->write_timed_out();
      return 1;
    }
  return 0;
}

int Usbio::USBIO_OTP_RECV(uint8_t*, uint8_t* report) {
  std::shared_ptr<Transport> transport = current();
  if (transport) {
    Report input;
    switch (transport->read_report(input, RECV_TIMEOUT_MS)) {
      case ReadResult::Report:
        std::memcpy(report, input.data(), REPORT_SIZE);
        // The caller's buffer therefore needs REPORT_SIZE + 1 bytes.
        report[REPORT_SIZE] = 0;
        return 0;
      case ReadResult::Timeout: return 1;
      case ReadResult::Gone: {
        std::lock_guard lock(mutex_);
        // The owner may have opened another device during the read; without this comparison the
        // new one would be marked as lost.
        if (transport_ == transport) gone_ = true;
        break;
      }
    }
  }
  // Reached with no device or one just lost. A time-out has already waited and returns above.
  std::this_thread::sleep_for(std::chrono::milliseconds(RECV_IDLE_MS));
  return 1;
}

int Usbio::last_system_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::string Usbio::open_failure_hint() const {
  std::lock_guard lock(mutex_);
  return hint_;
}

}  // namespace usb
