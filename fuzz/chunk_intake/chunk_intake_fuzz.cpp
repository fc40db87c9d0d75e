// The debug server fed by a script of socket events, chunks from the debugger, emulator reply
// reports, timer ticks and reply requests, all taken from the fuzzer's input:
//   op & 7 == 0..3  a chunk on connection (op >> 3) % 3: two length bytes (mod 1,501), then the bytes
//   op & 7 == 4     an emulator report: one length byte (mod 66), then the bytes; byte 0 is made
//                   0xA3 unless op has bit 7 set
//   op & 7 == 5     one count byte: that many timer ticks (mod 64)
//   op & 7 == 6     a socket event: accept, write (the connection's answers have gone) or close
//                   (with or without an error)
//   op & 7 == 7     a reply request, value (op >> 3) % 3
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "debug/debug_server.h"
#include "log/log_pane.h"
#include "platform/trace.h"
#include "receiver_events.h"

namespace {

class Sockets : public debug::DebugSockets {
public:
  bool accept(debug::SocketId, debug::SocketId& connection) override {
    connection = 10 + (next_++ % 3);
    return true;
  }
  long receive(debug::SocketId, uint8_t* buffer, size_t cap) override {
    if (pending_ == nullptr) return -1;
    size_t n = std::min(cap, pending_size_);
    std::memcpy(buffer, pending_, n);
    pending_ = nullptr;
    return long(n);
  }
  void send(debug::SocketId socket, const uint8_t* bytes, size_t count) override {
    // The sanitizer checks the whole source range of the copy, so a send past a buffer shows.
    // The largest answer is the acknowledgement and a data-memory read of the whole register file.
    static uint8_t sink[debug::ACK_SIZE + debug::SFR_CACHE_SIZE];
    if (count > sizeof sink) __builtin_trap();
    std::memcpy(sink, bytes, count);
    unsent_[socket] += count;
  }
  // Nothing goes out until a write event says so.
  size_t unsent(debug::SocketId socket) const override {
    auto it = unsent_.find(socket);
    return it == unsent_.end() ? 0 : it->second;
  }
  void drain(debug::SocketId socket) { unsent_.erase(socket); }
  void close(debug::SocketId socket) override { unsent_.erase(socket); }

  void set_pending(const uint8_t* bytes, size_t size) {
    pending_ = bytes;
    pending_size_ = size;
  }

private:
  const uint8_t* pending_ = nullptr;
  size_t pending_size_ = 0;
  unsigned next_ = 0;
  std::map<debug::SocketId, size_t> unsent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::set_trace_listener([](std::string_view) {});
  Sockets sockets;
  test_support::DirectReplies replies;
  replies.max_depth = 4;
  logging::TextLogPane log;
  bool nested_outcome = size > 0 && (data[0] & 1);
  debug::DebugHooks hooks;
  hooks.qen_write = [](const uint8_t* bytes, int count) {
    if (count < 1 || count > 8 || bytes == nullptr) __builtin_trap();
  };
  debug::DebugServer* started = nullptr;
  hooks.program_written = [&](std::span<const uint8_t> written) {
    // Only the IDE's whole program image from address 0 may start a download.
    const debug::Header h = debug::decode_header(started->state().cmd_hdr);
    if (h.code != debug::CMD_WRITE || h.space != debug::SPACE_PROGRAM || h.address != 0 ||
        h.length != debug::PROGRAM_COMPARE_SIZE || written.size() != debug::PROGRAM_COMPARE_SIZE)
      __builtin_trap();
    if (nested_outcome) replies.request_reply(debug::FROM_DOWNLOAD, debug::REPLY_NO_VERIFY);
  };
  debug::DebugServer server(sockets, replies, log, std::move(hooks));
  replies.server = &server;
  started = &server;

  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t op = byte();
    switch (op & 7) {
      case 0:
      case 1:
      case 2:
      case 3: {
        size_t length = size_t(byte() | byte() << 8) % (debug::RECEIVE_BUFFER_SIZE + 1);
        length = std::min(length, size - at);
        sockets.set_pending(data + at, length);
        at += length;
        server.on_socket_event(10 + (op >> 3) % 3, debug::EVENT_READ, 0);
        break;
      }
      case 4: {
        size_t length = std::min<size_t>(byte() % (debug::REPORT_SIZE + 1), size - at);
        std::vector<uint8_t> report(data + at, data + at + length);
        at += length;
        if (!(op & 0x80) && !report.empty()) report[0] = debug::DEBUG_REPLY_KIND;
        server.on_debug_reply(report);
        break;
      }
      case 5:
        for (int n = byte() % 64; n > 0; --n) server.on_timer_tick();
        break;
      case 6: {
        static constexpr int events[] = {debug::EVENT_ACCEPT, debug::EVENT_WRITE, debug::EVENT_CLOSE, debug::EVENT_READ};
        const int event = events[(op >> 3) & 3];
        const int error = (op & 0x20) ? 10054 : 0;
        const debug::SocketId socket = event == debug::EVENT_ACCEPT ? 1 : 10 + (op >> 6) % 3;
        if (event == debug::EVENT_WRITE) sockets.drain(socket);
        server.on_socket_event(socket, event, error);
        break;
      }
      case 7:
        server.on_reply_request((op >> 3) % 3, debug::ReplySource((op >> 5) & 1));
        break;
    }
    const debug::RelayState& s = server.state();
    for (debug::SocketId socket = 10; socket < 13; ++socket) {
      // A write still gathering always expects bytes (or has too many); its data stay inside the image.
      if (const debug::WriteGathering* write = server.gathering(socket)) {
        const size_t address = debug::decode_header(write->header).address;
        if (write->len == 0 || write->data.size() > debug::PROG_SIZE - address) __builtin_trap();
      }
      if (sockets.unsent(socket) > debug::UNSENT_CLOSE_BYTES) __builtin_trap();
    }
    if (s.reply_timeout < 0 || s.reply_timeout > debug::REPLY_TIMEOUT_TICKS) __builtin_trap();
  }
  platform::set_trace_listener(nullptr);
  return 0;
}
