#pragma once
// The 64-byte reports between the host and the emulator, and how each library call is laid out
// in them. docs/usb-protocol.md is the contract; the real firmware and the virtual emulator
// read and write exactly these bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_status.h"

namespace usb {

inline constexpr size_t REPORT_SIZE = 64;
// The receiver's buffer: the input report in bytes 0-63, byte 64 always 0.
inline constexpr size_t RECEIVE_BUFFER_SIZE = 65;

using Report = std::array<uint8_t, REPORT_SIZE>;

inline constexpr uint16_t EMULATOR_VID = 0x03EC;
inline constexpr uint16_t EMULATOR_PID = 0x0206;
inline constexpr const char* EMULATOR_DEVICE_ID = "vid_03ec&pid_0206";

// Byte 0 of an output report: what the report carries.
enum OutputKind : uint8_t {
  OUT_SET_LED = 0x01,
  OUT_UART_CONFIG = 0x02,
  OUT_IAP = 0x03,
  OUT_QEN_WRITE = 0x04,
  OUT_OTP_DATA = 0x05,
};

inline constexpr size_t QEN_WRITE_MAX = 7;          // command bytes in one USBIO_QEN_WRITE
inline constexpr size_t OTP_PIECE_MAX = 256;        // bytes in one USBIO_OTP_SEND
inline constexpr size_t OTP_HEADER_SIZE = 8;        // header of an OUT_OTP_DATA report
inline constexpr size_t OTP_FRAGMENT_MAX = REPORT_SIZE - OTP_HEADER_SIZE;  // 56 data bytes

// Byte 0 of an input report: kind in bits 0-3, sub-kind in bits 4-7.
inline constexpr uint8_t REPORT_KIND_MASK = 0x0F;
inline constexpr uint8_t REPORT_KIND_EMULATOR = 0x3;
inline constexpr uint8_t SUBKIND_STATUS = 0x1;
inline constexpr uint8_t SUBKIND_DEBUG_REPLY = 0xA;
inline constexpr uint8_t REPORT_STATUS = 0x13;
inline constexpr uint8_t REPORT_DEBUG_REPLY = 0xA3;

Report encode_set_led(uint8_t led, uint8_t mode);
Report encode_uart_config(uint8_t setting);
Report encode_iap(uint8_t code, uint16_t word1, uint16_t word2, uint16_t word3);
// count must be 1..QEN_WRITE_MAX (checked by the caller).
Report encode_qen_write(uint8_t device, const uint8_t* bytes, size_t count);
// The reports that carry one piece: 56 data bytes each, the last one shorter. length must be
// 1..OTP_PIECE_MAX (checked by the caller).
std::vector<Report> encode_otp_piece(uint16_t block_offset, const uint8_t* data, size_t length);

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void put_le16(uint8_t* p, uint16_t value) {
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
}

// The HID device-interface class identifier that notification records carry.
struct ClassGuid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  friend bool operator==(const ClassGuid&, const ClassGuid&) = default;
};
ClassGuid hid_class_guid();

// "\\?\HID#VID_xxxx&PID_xxxx#<instance>#{class}": the device-interface path that enumeration
// and hot-plug records both carry, so that the two compare equal for one device.
std::string make_interface_path(uint16_t vid, uint16_t pid, std::string_view instance);

// The system error numbers the library reports after a failed open.
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_GEN_FAILURE = 31;
inline constexpr int ERROR_SHARING_VIOLATION = 32;
inline constexpr int ERROR_NOT_SUPPORTED = 50;
inline constexpr int ERROR_DEVICE_NOT_CONNECTED = 1167;

// A failed open's outcome in the numbers above (0 for Ok).
int system_error_of(platform::IoStatus status);

// The line that tells the user why opening `device` failed with `error` (a number above), in
// plain words; system_words are the system's own for an error outside those (may be empty).
std::string open_failure_reason(int error, const std::string& device, std::string system_words);

}  // namespace usb
