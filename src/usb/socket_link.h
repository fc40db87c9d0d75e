#pragma once
// The local-socket link between the host and a vuv-emu process: one stream socket file per
// device in the user's runtime folder, 64-byte frames both ways, opened by a hello frame that
// the device answers (docs/usb-protocol.md, "Virtual emulator socket").

#include <optional>
#include <string>

#include "platform/local_socket.h"
#include "usb/report.h"

namespace usb {

inline constexpr uint8_t SOCKET_PROTOCOL_VERSION = 1;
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
};

Report make_hello(HelloIntent intent);
// The intent of a well-formed hello of our version, or nothing.
std::optional<HelloIntent> parse_hello(const Report& frame);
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

// Asks the device behind socket_path whether it is there. Nothing when nobody answers (a stale
// socket file left by a killed process, or not a device).
std::optional<HelloAnswer> probe_emulator_socket(const std::string& socket_path);

}  // namespace usb
