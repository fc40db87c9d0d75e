/*
 * Builds and reads the frames of the local-socket link, recognises socket file names and probes
 * sockets for devices. Hello and answer both start with four magic bytes and a version, and their
 * parsers return nothing when either differs. A probe round connects, checks the peer's user and
 * sends the hellos in one pass, then collects answers in a second, all against deadlines counted
 * from one start.
 */
#include "usb/socket_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/device_lock.h"

namespace usb {
namespace {

constexpr uint8_t HELLO_MAGIC[4] = {'V', 'U', 'V', 'H'};
constexpr uint8_t ANSWER_MAGIC[4] = {'V', 'U', 'V', 'A'};
constexpr int PROBE_TIMEOUT_MS = 300;
constexpr int PROBE_CONNECT_MS = 100;  // of PROBE_TIMEOUT_MS, for the connects and hellos
constexpr size_t DEVICE_NAME_MAX = 40;
// The answer's holder name: its length, then its bytes (the fields before it end at 20).
constexpr size_t HOLDER_AT = 20;
// The name starts at byte 21 of a 64-byte frame, so PROGRAM_NAME_MAX may grow to 43 at most.
static_assert(HOLDER_AT + 1 + platform::PROGRAM_NAME_MAX <= REPORT_SIZE);

bool has_magic(const Report& frame, const uint8_t (&magic)[4]) {
  return std::memcmp(frame.data(), magic, 4) == 0 && frame[4] == SOCKET_PROTOCOL_VERSION;
}

}  // namespace

Report make_hello(HelloIntent intent) {
  Report frame{};
  std::memcpy(frame.data(), HELLO_MAGIC, 4);
  frame[4] = SOCKET_PROTOCOL_VERSION;
  frame[5] = intent;
  return frame;
}

std::optional<HelloIntent> parse_hello(const Report& frame) {
  if (!has_magic(frame, HELLO_MAGIC)) return std::nullopt;
  // Checked before the cast, so that callers only ever see one of the two named intents.
  if (frame[5] != INTENT_HOLD && frame[5] != INTENT_PROBE) return std::nullopt;
  return HelloIntent(frame[5]);
}

Report make_answer(const HelloAnswer& answer) {
  Report frame{};
  std::memcpy(frame.data(), ANSWER_MAGIC, 4);
  frame[4] = SOCKET_PROTOCOL_VERSION;
  frame[5] = answer.result;
  frame[6] = answer.held ? 1 : 0;
  put_le16(&frame[8], answer.vid);
  put_le16(&frame[10], answer.pid);
  // The 32-bit fields go out as two words, low word first, which makes them little-endian as a
  // whole: 0x12345678 becomes 78 56 34 12. parse_answer joins them in the same order.
  put_le16(&frame[12], uint16_t(answer.instance));
  put_le16(&frame[14], uint16_t(answer.instance >> 16));
  put_le16(&frame[16], uint16_t(answer.holder_process));
  put_le16(&frame[18], uint16_t(answer.holder_process >> 16));
  const size_t length = std::min(answer.holder.size(), platform::PROGRAM_NAME_MAX);
  frame[HOLDER_AT] = uint8_t(length);
  std::memcpy(&frame[HOLDER_AT + 1], answer.holder.data(), length);
  return frame;
}

std::optional<HelloAnswer> parse_answer(const Report& frame) {
  if (!has_magic(frame, ANSWER_MAGIC)) return std::nullopt;
  // The length byte comes from the peer. One of 200, say, is cut to PROGRAM_NAME_MAX, so the view
  // below stays inside the frame.
  const size_t length = std::min<size_t>(frame[HOLDER_AT], platform::PROGRAM_NAME_MAX);
  return HelloAnswer{frame[5],
                     frame[6] != 0,
                     le16(&frame[8]),
                     le16(&frame[10]),
                     uint32_t(le16(&frame[12])) | uint32_t(le16(&frame[14])) << 16,
                     uint32_t(le16(&frame[16])) | uint32_t(le16(&frame[18])) << 16,
                     platform::program_name_text(
                         std::string_view(reinterpret_cast<const char*>(&frame[HOLDER_AT + 1]), length))};
}

DeviceFrame make_input_frame(const Report& report) {
  DeviceFrame frame{};
  frame[0] = TAG_INPUT;
  std::memcpy(&frame[1], report.data(), report.size());
  return frame;
}

DeviceFrame make_result_frame(uint32_t number, bool accepted) {
  DeviceFrame frame{};
  frame[0] = TAG_RESULT;
  // The number fills bytes 1 to 4 and the outcome byte 5; the rest of the frame stays 0, so that
  // results and input reports have one size on the stream.
  put_le16(&frame[1], uint16_t(number));
  put_le16(&frame[3], uint16_t(number >> 16));
  frame[5] = accepted ? 0 : 1;
  return frame;
}

std::string emulator_socket_dir() { return platform::user_runtime_dir("vuv-emu"); }

std::optional<std::string> device_name_of_socket(const std::string& file_name) {
  const std::string suffix = SOCKET_SUFFIX;
  // The size test comes first so that the subtraction cannot wrap. It also refuses a bare ".sock",
  // which would leave an empty name.
  if (file_name.size() <= suffix.size() || file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix))
    return std::nullopt;
  std::string name = file_name.substr(0, file_name.size() - suffix.size());
  // The name has at least one character here, so name[0] can be read. A leading dot is refused,
  // which rules out "." and ".." as device names.
  if (name.size() > DEVICE_NAME_MAX || name[0] == '.') return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return name;
}

bool write_frame(platform::LocalSocket& socket, const Report& frame, int timeout_ms) {
  return socket.send_all(frame.data(), frame.size(), timeout_ms);
}

bool read_frame(platform::LocalSocket& socket, Report& frame, int timeout_ms) {
  return socket.receive_all(frame.data(), frame.size(), timeout_ms);
}

bool served_by_this_user(const platform::LocalSocket& socket) {
  const std::optional<platform::LocalSocket::Peer> peer = socket.peer();
  // A peer the system cannot identify counts as another user's.
  return peer && peer->same_user;
}

std::vector<Probe> probe_emulator_sockets(const std::vector<std::string>& socket_paths) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto hellos_by = start + std::chrono::milliseconds(PROBE_CONNECT_MS);
  const auto answers_by = start + std::chrono::milliseconds(PROBE_TIMEOUT_MS);
  auto left = [](Clock::time_point deadline) {
    // Rounds up, so that 0.4 ms left still gives a wait of 1 ms, and a deadline already past gives
    // 0 instead of a negative timeout.
    return int(std::max<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
  };
  // Both vectors keep the order of socket_paths. An entry that fails at any step keeps its
  // default: no answer, and other_user false.
  std::vector<Probe> probes(socket_paths.size());
  std::vector<platform::LocalSocket> sockets(socket_paths.size());
  // Every hello goes out before any answer is awaited, so that the answers arrive meanwhile and
  // the whole round costs one probe time however many sockets stay silent. A server that takes
  // no connection (stopped with its backlog full) may hold the connects up to hellos_by at
  // most; after that each connect is one attempt.
  for (size_t i = 0; i < socket_paths.size(); ++i) {
    platform::LocalSocket socket = platform::LocalSocket::connect(socket_paths[i], nullptr, left(hellos_by));
    if (!socket.is_open()) continue;
    // Comes before the hello, so that nothing is sent to another user's process.
    if (!served_by_this_user(socket)) {
      probes[i].other_user = true;
      continue;
    }
    // Only a socket whose hello went out whole is kept; the others stay closed in the vector, and
    // the second pass skips them.
    if (write_frame(socket, make_hello(INTENT_PROBE), left(answers_by))) sockets[i] = std::move(socket);
  }
  for (size_t i = 0; i < sockets.size(); ++i) {
    Report frame;
    // All reads share answers_by, so a silent socket uses up time from the same budget and does
    // not extend the round.
    if (sockets[i].is_open() && read_frame(sockets[i], frame, left(answers_by))) probes[i].answer = parse_answer(frame);
  }
  return probes;
}

// One path in gives one probe out, so front() has an element even when nothing answered.
Probe probe_emulator_socket(const std::string& socket_path) { return probe_emulator_sockets({socket_path}).front(); }

}  // namespace usb
