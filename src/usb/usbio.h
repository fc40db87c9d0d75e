#pragma once
// The USB interface library: every exchange with the emulator goes through one instance. The
// calls keep the library's names and results (0 = success), so the code above reads as the
// emulator's host has always been written; the reports they send are in docs/usb-protocol.md.
//
// Threads: the owner (the user-interface thread) enumerates, opens and closes. The sending
// calls may come from any thread, also two at once and while USBIO_OTP_RECV is pending; one
// call's reports go out together (write_mutex_). USBIO_OTP_RECV is for one receiver thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/report.h"
#include "usb/transport.h"

namespace usb {

class Usbio {
public:
  // A receive returns after at most this long when nothing arrives.
  static constexpr int RECV_TIMEOUT_MS = 100;
  // With no device to read, a receive waits this long before it reports nothing, so that a
  // receiver looping on a lost device does not spin.
  static constexpr int RECV_IDLE_MS = 20;
  static constexpr uint16_t LIBRARY_VERSION = 0x0100;

  explicit Usbio(std::shared_ptr<DeviceBus> bus);
  ~Usbio();
  Usbio(const Usbio&) = delete;
  Usbio& operator=(const Usbio&) = delete;

  // Chooses the devices to look for from text "vid_xxxx&pid_xxxx" (hex, any case). 0 when
  // understood; otherwise nonzero and the choice stays as it was (the emulator's by default).
  int USBIO_SetDeviceID(const ClassGuid& interface_class, const char* device_id);
  uint16_t USBIO_GetDllVersion() const { return LIBRARY_VERSION; }
  // Bits 0-7: devices present (at most 255); bits 8-31: the index to open: the preferred device
  // when it is present and not known to be held, else the first device not known to be held
  // (0 when all are).
  uint32_t USBIO_GetDeviceCount();
  // Nonzero while this instance holds a device that has not gone away.
  int USBIO_IsConnected();
  // A handle (the index) or -1; then last_system_error() tells why. Opening while a device is
  // held returns the handle already held.
  int USBIO_OpenDevice(int index);
  // Closes the device when handle is the one held; 0 then, nonzero otherwise.
  int USBIO_CloseDevice(int handle);
  // Interface path of the device opened last (kept after it closes), empty before any open.
  std::string USBIO_GetDevicePathNameNew() const;

  int USBIO_SET_LED(uint8_t led, uint8_t mode);
  int USBIO_UART_CONFIG(uint8_t setting);
  int USBIO_QEN_IAP(uint8_t code, uint16_t word1, uint16_t word2, uint16_t word3);
  // device must be 0; count 1..7; bytes[0] is the command code.
  int USBIO_QEN_WRITE(int device, int count, const uint8_t* bytes);
  // One piece of at most 256 bytes at byte offset `offset` of the current block.
  int USBIO_OTP_SEND(uint16_t offset, size_t length, const uint8_t* data);
  // 0 when one input report is in report[0..63] (report[64] = 0); nonzero when none came
  // within RECV_TIMEOUT_MS or the device is closed or gone. spare is never touched.
  int USBIO_OTP_RECV(uint8_t* spare, uint8_t* report);

  // The device USBIO_GetDeviceCount points at when present and free, by emulator_name; empty:
  // the first free one.
  void set_preferred(std::string name);
  const std::string& preferred() const { return preferred_; }
  // The devices the last USBIO_GetDeviceCount found, in its order (owner's thread).
  const std::vector<DeviceInfo>& devices() const { return devices_; }
  // emulator_name of the device opened last (kept after it closes), empty before any open.
  std::string device_name() const;

  // The system error number of the last failed open (ERROR_SHARING_VIOLATION: another program
  // holds the emulator), 0 after a successful one.
  int last_system_error() const;
  // Whether the last send that failed did so because the device took nothing in time (a
  // stopped device) rather than because it is gone or refused the report.
  bool last_send_timed_out() const { return send_timed_out_; }
  // A plain-words sentence for the user about the last failed open (for example that the
  // device node may not be opened and the udev rule is missing), or empty.
  std::string open_failure_hint() const;

private:
  std::shared_ptr<Transport> current() const;
  int send(const Report& report);

  std::shared_ptr<DeviceBus> bus_;
  uint16_t vid_ = EMULATOR_VID;
  uint16_t pid_ = EMULATOR_PID;
  std::string preferred_;
  std::vector<DeviceInfo> devices_;

  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<Transport> transport_;
  int handle_ = -1;
  std::string path_;
  std::string name_;
  int last_error_ = 0;
  std::string hint_;
  bool gone_ = false;  // the held device went away; set by the receiver

  std::mutex write_mutex_;  // one call's reports go out together
  std::atomic<bool> send_timed_out_{false};
};

}  // namespace usb
