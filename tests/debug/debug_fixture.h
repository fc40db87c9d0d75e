#pragma once
// A debug server wired to an in-memory socket layer, a recording USB writer and reply requests
// answered straight by the server.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "log/log_pane.h"
#include "platform/trace.h"
#include "receiver_events.h"

namespace debug {
inline void PrintTo(const AnswerStatus& s, std::ostream* os) {
  *os << answer_kind_name(s.kind) << " code " << int(s.code) << " space " << int(s.space) << " value " << s.value;
}
}  // namespace debug

namespace debug_test {

using Bytes = std::vector<uint8_t>;
using debug::SocketId;

inline constexpr SocketId LISTENER = 1;
inline constexpr SocketId IDE = 10;
inline constexpr SocketId OTHER = 11;

class FakeSockets : public debug::DebugSockets {
public:
  // A connection number is used up even when accept_ok makes the call fail.
  bool accept(SocketId, SocketId& connection) override {
    connection = next_connection++;
    return accept_ok;
  }
  // Hands over one queued chunk per call, so a test decides where the stream is split. An empty
  // queue gives 0 and fail_receive gives -1. What exceeds cap is dropped with the chunk, not kept
  // for the next call.
  long receive(SocketId socket, uint8_t* buffer, size_t cap) override {
    if (fail_receive) return -1;
    auto& queue = inbox[socket];
    if (queue.empty()) return 0;
    Bytes chunk = std::move(queue.front());
    queue.pop_front();
    size_t n = std::min(cap, chunk.size());
    std::copy_n(chunk.begin(), n, buffer);
    return long(n);
  }
  // Bytes for a closed socket vanish, so a test can see that nobody was answered.
  void send(SocketId socket, const uint8_t* bytes, size_t count) override {
    if (closed.count(socket)) return;
    sent[socket].insert(sent[socket].end(), bytes, bytes + count);
  }
  // Reports what the test put in queued; send does not change it.
  size_t unsent(SocketId socket) const override {
    auto it = queued.find(socket);
    return it == queued.end() ? 0 : it->second;
  }
  // Only records the closing. A test can clear closed to use the same socket number again.
  void close(SocketId socket) override { closed.insert(socket); }

  // What was sent on socket since the last call.
  Bytes take(SocketId socket) {
    Bytes out = std::move(sent[socket]);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    sent[socket].clear();
    return out;
  }
  bool nothing_sent() const {
    // Looks at the bytes, not the map's size, because take leaves empty entries behind.
    for (const auto& [socket, bytes] : sent)
      if (!bytes.empty()) return false;
    return true;
  }

  std::map<SocketId, std::deque<Bytes>> inbox;
  std::map<SocketId, Bytes> sent;
  std::set<SocketId> closed;
  std::map<SocketId, size_t> queued;  // what unsent reports
  SocketId next_connection = 100;
  bool accept_ok = true;
  bool fail_receive = false;
};

class DebugFixture : public ::testing::Test {
protected:
  DebugFixture() : file_buf(debug::PROG_SIZE, 0) {
    platform::set_trace_listener([this](std::string_view line) { traces += line; });
    debug::DebugHooks hooks;
    hooks.qen_write = [this](const uint8_t* bytes, int count) { usb.emplace_back(bytes, bytes + count); };
    // The burn's side, as far as the server sees it: an emulator that holds file_buf keeps it,
    // anything else downloads.
    hooks.program_written = [this](std::span<const uint8_t> written) {
      if (emulator_holds_file && std::equal(written.begin(), written.end(), file_buf.begin())) {
        server->answer_program_kept();
        return;
      }
      ++downloads;
      if (download_action) download_action();
      if (download_outcome >= 0) replies.request_reply(debug::FROM_DOWNLOAD, download_outcome);
    };
    hooks.show_message_box = [this](const char* text) { boxes.emplace_back(text); };
    server = std::make_unique<debug::DebugServer>(sockets, replies, log, std::move(hooks));
    replies.server = server.get();
  }
  ~DebugFixture() override { platform::set_trace_listener(nullptr); }

  // Delivers chunk as one read event on socket.
  void chunk(SocketId socket, const Bytes& bytes) {
    sockets.inbox[socket].push_back(bytes);
    server->on_socket_event(socket, debug::EVENT_READ, 0);
  }
  // Sends a command with optional data: the header and as much data as fits in the first chunk
  // of at most chunk_size bytes (never less than the header), the rest in chunk_size pieces.
  void command(SocketId socket, debug::Header header, const Bytes& data = {}, size_t chunk_size = 1500) {
    auto head = debug::encode_header(header);
    Bytes stream(head.begin(), head.end());
    stream.insert(stream.end(), data.begin(), data.end());
    size_t first = std::min(stream.size(), std::max(chunk_size, debug::HEADER_SIZE));
    chunk(socket, Bytes(stream.begin(), stream.begin() + long(first)));
    // With 8192 data bytes and the default size, the 8204 bytes go out as five chunks of 1500 and
    // one of 704. chunk_size must not be 0 when data remains, or the loop would not advance.
    for (size_t at = first; at < stream.size(); at += chunk_size) {
      size_t n = std::min(chunk_size, stream.size() - at);
      chunk(socket, Bytes(stream.begin() + long(at), stream.begin() + long(at + n)));
    }
  }
  void command(debug::Header header, const Bytes& data = {}, size_t chunk_size = 1500) {
    command(IDE, header, data, chunk_size);
  }
  // Builds a full-size report with the offset low byte first: 0x150 becomes 50 01. Unset bytes
  // stay zero, and data beyond REPLY_DATA_SIZE is cut off.
  void reply(uint8_t code, uint16_t offset = 0, const Bytes& data = {}) {
    Bytes report(debug::REPORT_SIZE, 0);
    report[0] = debug::DEBUG_REPLY_KIND;
    report[2] = code;
    report[4] = uint8_t(offset);
    report[5] = uint8_t(offset >> 8);
    std::copy_n(data.begin(), std::min(data.size(), debug::REPLY_DATA_SIZE), report.begin() + debug::REPLY_DATA_OFFSET);
    server->on_debug_reply(report);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) server->on_timer_tick();
  }
  const debug::RelayState& state() const { return server->state(); }
  // Matches only at the end of a log line, whereas traced finds text anywhere.
  bool logged(const std::string& text) const { return log.text().find(text + "\r\n") != std::string::npos; }
  bool traced(const std::string& text) const { return traces.find(text) != std::string::npos; }

  // Asks the answer-status query on socket and reads its frame: ack, length 8, the status.
  debug::AnswerStatus answer_status(SocketId socket = IDE) {
    Bytes before = sockets.take(socket);
    command(socket, {debug::CMD_EXT_ANSWER_STATUS});
    Bytes answer = sockets.take(socket);
    sockets.sent[socket] = std::move(before);
    EXPECT_EQ(answer.size(), 4 + 2 + debug::ANSWER_STATUS_SIZE);
    if (answer.size() != 4 + 2 + debug::ANSWER_STATUS_SIZE) return {};
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 6), (Bytes{0, 0, 0, 0, uint8_t(debug::ANSWER_STATUS_SIZE), 0}));
    return debug::decode_answer_status(std::span<const uint8_t>(answer).subspan(6)).value_or(debug::AnswerStatus{});
  }

  static Bytes ack() { return Bytes(4, 0); }
  static Bytes ack_then(const Bytes& block) {
    Bytes out = ack();
    out.insert(out.end(), block.begin(), block.end());
    return out;
  }

  FakeSockets sockets;
  test_support::DirectReplies replies;
  logging::TextLogPane log;
  Bytes file_buf;                  // the program the emulator was verified to hold, if emulator_holds_file
  bool emulator_holds_file = true;
  std::vector<Bytes> usb;
  int downloads = 0;
  int download_outcome = -1;  // the reply request the download sends at once; -1: none yet
  std::function<void()> download_action;  // what the download's start does first (keep the program, ...)
  std::vector<std::string> boxes;
  std::string traces;
  std::unique_ptr<debug::DebugServer> server;
};

}  // namespace debug_test
