/*
 * Builds the output reports and turns a failed open into an error number and a line for the user.
 * Every encoder starts from a zeroed report, so unused bytes go out as 0, and checks no lengths
 * itself. The numbers from system_error_of are among those open_failure_reason picks its words by.
 */
#include "usb/report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/device_lock.h"

namespace usb {

Report encode_set_led(uint8_t led, uint8_t mode) {
  Report r{};
  r[0] = OUT_SET_LED;
  r[1] = led;
  r[2] = mode;
  return r;
}

Report encode_uart_config(uint8_t setting) {
  Report r{};
  r[0] = OUT_UART_CONFIG;
  r[1] = setting;
  return r;
}

Report encode_iap(uint8_t code, uint16_t word1, uint16_t word2, uint16_t word3) {
  Report r{};
  r[0] = OUT_IAP;
  r[1] = code;
  put_le16(&r[2], word1);
  put_le16(&r[4], word2);
  put_le16(&r[6], word3);
  return r;
}

Report encode_qen_write(uint8_t device, const uint8_t* bytes, size_t count) {
  Report r{};
  r[0] = OUT_QEN_WRITE;
  r[1] = device;
  r[2] = uint8_t(count);
  // The count is used as given: the limit of 7 fills bytes 3 to 9, and more than 61 would run past
  // the report.
  std::memcpy(&r[3], bytes, count);
  return r;
}

std::vector<Report> encode_otp_piece(uint16_t block_offset, const uint8_t* data, size_t length) {
  std::vector<Report> reports;
  // A piece of 256 bytes gives five reports, four of 56 bytes and one of 32 at offset 224; a
  // length of 0 gives none.
  for (size_t done = 0; done < length; done += OTP_FRAGMENT_MAX) {
    const size_t take = std::min(OTP_FRAGMENT_MAX, length - done);
    Report r{};
    r[0] = OUT_OTP_DATA;
    r[1] = uint8_t(take);
    put_le16(&r[2], block_offset);
    // The length of the whole piece goes into each fragment, beside the fragment's own size in
    // byte 1 and its offset in bytes 6-7.
    put_le16(&r[4], uint16_t(length));
    put_le16(&r[6], uint16_t(done));
    std::memcpy(&r[OTP_HEADER_SIZE], data + done, take);
    reports.push_back(r);
  }
  return reports;
}

ClassGuid hid_class_guid() {
  return {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

std::string make_interface_path(uint16_t vid, uint16_t pid, std::string_view instance) {
  char head[40];
  std::snprintf(head, sizeof head, "\\\\?\\HID#VID_%04X&PID_%04X#", vid, pid);
  std::string path(head);
  path.append(instance);
  // Must stay the same class as hid_class_guid(), here as text.
  path.append("#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  return path;
}

int system_error_of(platform::IoStatus status) {
  switch (status) {
    case platform::IoStatus::Ok: return 0;
    case platform::IoStatus::NotFound: return ERROR_FILE_NOT_FOUND;
    case platform::IoStatus::AccessDenied: return ERROR_ACCESS_DENIED;
    case platform::IoStatus::InUse: return ERROR_SHARING_VIOLATION;
    case platform::IoStatus::Disconnected: return ERROR_DEVICE_NOT_CONNECTED;
    // Leaves the switch for the general error, as a value outside the enumeration would.
    case platform::IoStatus::Failed: break;
  }
  return ERROR_GEN_FAILURE;
}

std::string open_failure_reason(int error, const std::string& device, std::string system_words) {
  switch (error) {
    case 0: return {};
    case ERROR_ACCESS_DENIED: return platform::device_access_hint(device);
    case ERROR_SHARING_VIOLATION: return "Another program has the emulator open (in use): disconnect it there first.";
    case ERROR_NOT_SUPPORTED:
      return "The device " + device + " is not supported: its reports are not the emulator's 64 bytes.";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED: return "The emulator went away before it could be opened: plug it in again.";
    default: break;
  }
  // The line below adds its own full stop, so trailing ones and line ends go first. The cast is
  // needed because isspace is undefined for negative char values.
  while (!system_words.empty() && (std::isspace(static_cast<unsigned char>(system_words.back())) || system_words.back() == '.'))
    system_words.pop_back();
  return "The system could not open the emulator: " +
         (system_words.empty() ? "error " + std::to_string(error) : system_words) + ".";
}

}  // namespace usb
