#pragma once
// The local-socket link between the host and a vuv-emu process: one stream socket file per
// device in the user's runtime folder, opened by a hello frame that the device answers; then
// 64-byte output reports from the host and tagged frames (an input report, or the result of
// an output report) from the device (docs/usb-protocol.md, "vuv-emu socket").

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "usb/report.h"

namespace usb {

inline constexpr uint8_t SOCKET_PROTOCOL_VERSION = 2;
inline constexpr const char* SOCKET_SUFFIX = ".sock";

enum HelloIntent : uint8_t {
  INTENT_HOLD = 1,   // become the device's holder and exchange reports
  INTENT_PROBE = 2,  // only ask whether the device is there; the device answers and closes
};

// The device's answer to a hello.
struct HelloAnswer {
  uint8_t result = 0;  // 0 = granted (hold) or present (probe); else a system error number
  bool held = false;   // another host holds the device
  uint16_t vid = EMULATOR_VID;
  uint16_t pid = EMULATOR_PID;
  uint32_t instance = 0;  // chosen by each server as it starts: a restarted device differs
  // Who holds it where the device's OS tells (0 and empty where it does not, and from a
  // device older than these fields): the holder's process and its program's name.
  uint32_t holder_process = 0;
  std::string holder{};
};

// What the device sends a holder: a tag byte, then 64 bytes.
enum DeviceFrameTag : uint8_t {
  TAG_INPUT = 1,   // an input report
  TAG_RESULT = 2,  // the result of an output report: its number (LE 32, from 1), then 0 accepted / 1 refused
};
inline constexpr size_t DEVICE_FRAME_SIZE = 1 + REPORT_SIZE;
using DeviceFrame = std::array<uint8_t, DEVICE_FRAME_SIZE>;
DeviceFrame make_input_frame(const Report& report);
DeviceFrame make_result_frame(uint32_t number, bool accepted);

Report make_hello(HelloIntent intent);
// The intent of a well-formed hello of our version, or nothing.
std::optional<HelloIntent> parse_hello(const Report& frame);
// The holder's name goes out cut to platform::PROGRAM_NAME_MAX and comes in made printable.
Report make_answer(const HelloAnswer& answer);
std::optional<HelloAnswer> parse_answer(const Report& frame);

// This user's runtime folder "vuv-emu" (platform::user_runtime_dir).
std::string emulator_socket_dir();
// The device name of a socket file name ("emu0" for "emu0.sock"), or nothing when the file is
// not one of ours: letters, digits, '.', '_' and '-' only, at most 40 characters.
std::optional<std::string> device_name_of_socket(const std::string& file_name);

// One whole frame out or in, within timeout_ms.
bool write_frame(platform::LocalSocket& socket, const Report& frame, int timeout_ms);
bool read_frame(platform::LocalSocket& socket, Report& frame, int timeout_ms);

// A device is trusted only when the process serving it runs as this user.
bool served_by_this_user(const platform::LocalSocket& socket);

struct Probe {
  std::optional<HelloAnswer> answer;  // nothing when nobody answered as a device
  bool other_user = false;            // served by another user's process: not asked at all
};
// Asks the device behind socket_path whether it is there. No answer for a stale socket file
// left by a killed process, or what is not a device. Never blocks on a peer.
Probe probe_emulator_socket(const std::string& socket_path);
// The same for many at once, in one probe time (300 ms) in all: one socket each is open
// meanwhile, so the caller bounds how many it passes (VirtualBus::PROBES_AT_ONCE).
std::vector<Probe> probe_emulator_sockets(const std::vector<std::string>& socket_paths);

}  // namespace usb
