#include "debug/debug_server.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "log/log.h"
#include "platform/trace.h"

namespace debug {
namespace {

constexpr std::array<uint8_t, ACK_SIZE> ack{};
constexpr int ANY_SPACE = -1;

// A browser or other HTTP client pointed at the port (for instance by a web page) must not
// reach the relay: its request would be read as commands or program data.
constexpr std::string_view http_methods[] = {"GET ",     "POST ",    "PUT ",     "DELETE ", "OPTIONS ",
                                             "HEAD ",    "PATCH ",   "CONNECT ", "TRACE "};

// The first bytes of a connection begin an HTTP request, or may still do so when more come.
bool looks_like_http(std::string_view bytes) {
  return std::any_of(std::begin(http_methods), std::end(http_methods),
                     [&](std::string_view method) { return bytes.starts_with(method); });
}
bool may_become_http(std::string_view bytes) {
  return std::any_of(std::begin(http_methods), std::end(http_methods),
                     [&](std::string_view method) { return method.starts_with(bytes); });
}

// Reads answered from a cache (or a constant block) when it is valid, otherwise relayed.
struct CachedRead {
  uint8_t code;
  int space;
  Block block;
  const char* miss_trace;
  UsbDebug usb;
};
constexpr CachedRead cached_reads[] = {
    {CMD_READ, SPACE_DATA, Block::Sfr, "cache_sfr\n", USB_READ_SFR},
    {CMD_READ, SPACE_EEPROM, Block::Eeprom, nullptr, USB_READ_SFR},  // always valid, never relayed
    {CMD_READ, SPACE_STACK, Block::Stack, "cache_stack\n", USB_READ_STACK},
    {CMD_READ_WREG, ANY_SPACE, Block::Wreg, "cache_wreg\n", USB_READ_WREG},
    {CMD_READ_PC, ANY_SPACE, Block::Pc, "cache_pc\n", USB_READ_PC},
};

// Commands that change the target's run state: all forget the caches.
enum class Clears { Nothing, StepDone, HaltDone };
struct RunControl {
  uint8_t code;
  const char* trace;
  bool records_run_sock;
  bool sets_haltrun;
  Clears clears;
  UsbDebug usb;
  int timeout;  // run and reset wait for the emulator however long it takes
};
constexpr RunControl run_controls[] = {
    {CMD_RUN, nullptr, true, true, Clears::Nothing, USB_RUN, 0},
    {CMD_STEP, nullptr, false, false, Clears::StepDone, USB_STEP, REPLY_TIMEOUT_TICKS},
    {CMD_HALT, "cmd_halt\n", false, true, Clears::HaltDone, USB_HALT, REPLY_TIMEOUT_TICKS},
    {CMD_RESET, "CMD_RESET\n", false, false, Clears::Nothing, USB_RESET, 0},
};

bool space_matches(int row_space, uint8_t space) { return row_space == ANY_SPACE || row_space == space; }

}  // namespace

// How a reply request answers the last command.
enum class Gate { Always, StepDone, HaltDone };
enum class AckTo { Cur, RunSock, RunSockThenCur };
struct AnswerRow {
  uint8_t code;
  int space;
  const char* timeout_log;  // logged only when the request is a time-out
  const char* log;          // logged always
  const char* trace;
  Gate gate;                // without it and without a time-out, nothing is sent
  AckTo ack_to;
  Block block;              // sent after the ack, and marked valid
  int ice_run;              // -1: unchanged
  bool becomes_run;         // later requests are answered as for run
  bool verify_box;          // value 2 shows the verification failure
};

namespace {
constexpr AnswerRow answer_rows[] = {
    {CMD_RUN, ANY_SPACE, nullptr, nullptr, nullptr, Gate::Always, AckTo::RunSock, Block::None, 1, false, false},
    {CMD_STEP, ANY_SPACE, "cmd step timerout", nullptr, nullptr, Gate::StepDone, AckTo::Cur, Block::None, 0, false, false},
    {CMD_HALT, ANY_SPACE, "cmd halt timerout", nullptr, nullptr, Gate::HaltDone, AckTo::RunSockThenCur, Block::None, 0, false, false},
    {CMD_WRITE, SPACE_PROGRAM, "cmd write prog timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::None, -1, false, true},
    {CMD_WRITE, SPACE_DATA, "cmd write sfr timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::None, -1, false, false},
    {CMD_WRITE, SPACE_EEPROM, nullptr, "Write EEPROM!", nullptr, Gate::Always, AckTo::Cur, Block::None, -1, false, false},
    {CMD_WRITE, SPACE_STACK, "cmd write stack timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::None, -1, false, false},
    {CMD_READ, SPACE_DATA, "sfr read timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::Sfr, -1, false, false},
    {CMD_READ, SPACE_EEPROM, nullptr, nullptr, nullptr, Gate::Always, AckTo::Cur, Block::Eeprom, -1, false, false},
    {CMD_READ, SPACE_STACK, "stack read timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::Stack, -1, false, false},
    {CMD_READ_WREG, ANY_SPACE, "wreg read timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::Wreg, -1, false, false},
    {CMD_SET_BREAK, ANY_SPACE, "cmd set break timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::None, -1, false, false},
    {CMD_CLEAR_BREAK, ANY_SPACE, "cmd clr break timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::None, -1, false, false},
    {CMD_READ_PC, ANY_SPACE, "pc read timerout", nullptr, nullptr, Gate::Always, AckTo::Cur, Block::Pc, -1, false, false},
    {CMD_RESET, ANY_SPACE, nullptr, nullptr, "return cmd_reset\n", Gate::Always, AckTo::Cur, Block::None, 1, true, false},
};
}  // namespace

DebugServer::DebugServer(DebugSockets& sockets, ReplyRequests& replies, logging::LogPane& log,
                         std::span<uint8_t, PROG_SIZE> file_buf, DebugHooks hooks)
    : sockets_(sockets), replies_(replies), log_(log), file_buf_(file_buf), hooks_(std::move(hooks)),
      prog_(PROG_SIZE, 0) {}

void DebugServer::clear_break_table() { break_table_.fill(0); }

// ---- Socket events ----

int DebugServer::on_socket_event(SocketId socket, int event, int error) {
  s_.cur_sock = socket;
  if (error != 0) {
    drop_connection(socket);
    return 0;
  }
  switch (event) {
    case EVENT_ACCEPT: {
      SocketId connection = 0;
      if (sockets_.accept(socket, connection)) connections_.erase(connection);
      VUV_TRACE("有客户端连上来了\n");
      clear_break_table();
      break;
    }
    case EVENT_WRITE: {
      VUV_TRACE("FD_WRITE\n");
      // The answers a paused connection waited for have gone: read what it sent meanwhile.
      auto it = connections_.find(socket);
      if (it != connections_.end() && it->second.paused) read_chunk(socket);
      break;
    }
    case EVENT_READ:
      read_chunk(socket);
      break;
    case EVENT_CLOSE:
      drop_connection(socket);
      VUV_TRACE("有客户端断开了,haltrun=%d\n", s_.haltrun);
      // A debugger that never ran the target may have left a different program behind: force
      // the next program write to download.
      if (s_.haltrun == 0) std::fill(file_buf_.begin(), file_buf_.end(), uint8_t(0));
      s_.haltrun = 0;
      clear_break_table();
      break;
    default:
      break;
  }
  return 1;
}

void DebugServer::read_chunk(SocketId socket) {
  Connection& connection = connections_[socket];
  // A debugger that sends without reading its answers is left unread (the system then stops
  // it sending) until they have gone; otherwise its answers would pile up without bound.
  if (sockets_.unsent(socket) > UNSENT_PAUSE_BYTES) {
    if (!connection.paused) VUV_TRACE("answers unsent: connection not read\n");
    connection.paused = true;
    return;
  }
  connection.paused = false;
  receive_buffer_.fill(0);
  const long received = sockets_.receive(socket, receive_buffer_.data(), receive_buffer_.size());
  if (received < 0) {
    drop_connection(socket);
    return;
  }
  const size_t rlen = std::min<size_t>(size_t(received), receive_buffer_.size());
  if (rlen == 0) return;
  if (!connection.guard_passed) {
    std::string held = connection.first_bytes;
    switch (guard(connection, receive_buffer_.data(), rlen)) {
      case Guard::Http:
        VUV_TRACE("HTTP request refused\n");
        drop_connection(socket);
        return;
      case Guard::Undecided:
        return;
      case Guard::Passed:
        // Bytes held back are handed on as the chunk they came in (none is a command code).
        if (!held.empty()) {
          std::array<uint8_t, HEADER_SIZE> chunk{};
          std::copy_n(held.begin(), std::min(held.size(), chunk.size()), chunk.begin());
          take_chunk(socket, chunk.data(), held.size());
        }
        break;
    }
  }
  take_chunk(socket, receive_buffer_.data(), rlen);
}

DebugServer::Guard DebugServer::guard(Connection& connection, const uint8_t* bytes, size_t count) {
  // The decision rests on the connection's first bytes however the peer split them.
  std::string seen = connection.first_bytes;
  seen.append(reinterpret_cast<const char*>(bytes), count);
  if (looks_like_http(seen)) return Guard::Http;
  if (may_become_http(seen)) {
    connection.first_bytes = std::move(seen);
    return Guard::Undecided;
  }
  connection.first_bytes.clear();
  connection.guard_passed = true;
  return Guard::Passed;
}

void DebugServer::drop_connection(SocketId socket) {
  sockets_.close(socket);
  auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  if (it->second.write) ui_log(log_, WRITE_ABANDONED_CLOSED, it->second.write->len);
  connections_.erase(it);
}

const WriteGathering* DebugServer::gathering(SocketId socket) const {
  auto it = connections_.find(socket);
  return it != connections_.end() && it->second.write ? &*it->second.write : nullptr;
}

bool DebugServer::reading_paused(SocketId socket) const {
  auto it = connections_.find(socket);
  return it != connections_.end() && it->second.paused;
}

size_t DebugServer::unsent_bytes() const {
  size_t total = 0;
  for (const auto& entry : connections_) total += sockets_.unsent(entry.first);
  return total;
}

// ---- Chunk intake and dispatch ----

void DebugServer::take_chunk(SocketId socket, const uint8_t* buffer, size_t rlen) {
  if (rlen == 0) return;
  if (gathering(socket)) {
    continue_write(socket, buffer, rlen);
    return;
  }
  std::copy_n(buffer, HEADER_SIZE, s_.cmd_hdr.begin());
  s_.have_cmd = true;
  dispatch(socket, buffer, rlen);
}

void DebugServer::dispatch(SocketId socket, const uint8_t* buffer, size_t rlen) {
  const Header h = decode_header(s_.cmd_hdr);
  if (cached_read(h.code, h.space, h.address, h.length) || run_control(h.code)) return;
  switch (h.code) {
    case CMD_IDENTIFY:
    case CMD_REINIT:
      caches_.set_chip_pc(0);
      invalidate();
      if (h.code == CMD_IDENTIFY)
        send_answer(s_.cur_sock, true, target_info);
      else
        send_ack(s_.cur_sock);
      break;
    case CMD_WRITE:
      begin_write(socket, buffer, rlen);
      break;
    case CMD_SET_BREAK:
      set_breakpoint(h.address);
      break;
    case CMD_CLEAR_BREAK:
      clear_breakpoint(h.address);
      break;
    default:
      break;
  }
}

bool DebugServer::cached_read(uint8_t code, uint8_t space, uint16_t address, uint16_t length) {
  auto row = std::find_if(std::begin(cached_reads), std::end(cached_reads), [&](const CachedRead& r) {
    return r.code == code && space_matches(r.space, space);
  });
  if (row == std::end(cached_reads)) {
    // Other read sub-codes get no answer at all.
    return code == CMD_READ;
  }
  if (is_valid(row->block)) {
    send_answer(s_.cur_sock, true, block_bytes(row->block, address, length));
    return true;
  }
  VUV_TRACE("%s", row->miss_trace);
  relay(row->usb);
  s_.reply_timeout = REPLY_TIMEOUT_TICKS;
  return true;
}

bool DebugServer::run_control(uint8_t code) {
  auto row = std::find_if(std::begin(run_controls), std::end(run_controls),
                          [&](const RunControl& r) { return r.code == code; });
  if (row == std::end(run_controls)) return false;
  if (row->trace) VUV_TRACE("%s", row->trace);
  if (row->records_run_sock) s_.run_sock = s_.cur_sock;
  if (row->clears == Clears::StepDone) caches_.clear_step_done();
  if (row->clears == Clears::HaltDone) caches_.clear_halt_done();
  if (row->sets_haltrun) s_.haltrun = 1;
  relay(row->usb);
  s_.reply_timeout = row->timeout;
  invalidate();
  return true;
}

void DebugServer::set_breakpoint(uint16_t address) {
  // Addresses past the table are answered as usual and recorded nowhere.
  if (address < break_table_.size()) break_table_[address] = 1;
  VUV_TRACE("cmd_break,%04x\n", address);
  if (s_.iceRun != 0) {
    // While the target runs the breakpoint reaches it with the next download (bit 14).
    VUV_TRACE("iceRun=%d,return ack\n", s_.iceRun);
    send_ack(s_.cur_sock);
    return;
  }
  relay(USB_SET_BREAK, address);
  s_.reply_timeout = REPLY_TIMEOUT_TICKS;
}

void DebugServer::clear_breakpoint(uint16_t address) {
  if (address < break_table_.size()) break_table_[address] = 0;
  VUV_TRACE("cmd_clr_break,%04x\n", address);
  relay(USB_CLEAR_BREAK, address);
  s_.reply_timeout = REPLY_TIMEOUT_TICKS;
}

// ---- Replies, requests and the time-out ----

void DebugServer::on_debug_reply(std::span<const uint8_t> report) {
  if (caches_.decode_reply(report)) replies_.request_reply(FROM_EMULATOR, REPLY_ANSWERED);
}

void DebugServer::on_timer_tick() {
  abandon_idle_writes();
  if (s_.reply_timeout == 0) return;
  --s_.reply_timeout;
  if (s_.reply_timeout == 1) on_reply_request(REPLY_ANSWERED, FROM_EMULATOR);
}

intptr_t DebugServer::on_reply_request(int value, ReplySource source) {
  const bool timed_out = s_.reply_timeout == 1;
  if (s_.have_cmd) {
    const Header h = decode_header(s_.cmd_hdr);
    auto row = std::find_if(std::begin(answer_rows), std::end(answer_rows), [&](const AnswerRow& r) {
      return r.code == h.code && space_matches(r.space, h.space);
    });
    if (row != std::end(answer_rows)) answer_request(*row, timed_out, value, source);
  }
  s_.reply_timeout = 0;
  return 1;
}

void DebugServer::answer_request(const AnswerRow& row, bool timed_out, int value, ReplySource source) {
  // A program write waits for its download's outcome; another command's late reply or time-out
  // must not answer it as verified while the chip is still being burned.
  if (row.verify_box && source != FROM_DOWNLOAD) return;
  if (row.gate == Gate::StepDone && !caches_.step_done() && !timed_out) return;
  if (row.gate == Gate::HaltDone && !caches_.halt_done() && !timed_out) return;
  if (timed_out && row.timeout_log) ui_log(log_, "%s", row.timeout_log);
  if (row.log) ui_log(log_, "%s", row.log);
  if (row.trace) VUV_TRACE("%s", row.trace);
  if (row.block == Block::Pc) {
    const uint16_t pc = caches_.chip_pc();
    VUV_TRACE("chip_pc=%04x\n", pc);
    pc_reply_[0] = uint8_t(pc);
    pc_reply_[1] = uint8_t(pc >> 8);
  }
  if (row.ack_to != AckTo::Cur) send_ack(s_.run_sock);
  const Header h = decode_header(s_.cmd_hdr);
  if (row.verify_box) {
    send_program_status(value);
  } else {
    send_answer(s_.cur_sock, row.ack_to != AckTo::RunSock, block_bytes(row.block, h.address, h.length));
  }
  if (bool* flag = valid_flag(row.block)) *flag = true;
  if (row.ice_run >= 0) s_.iceRun = row.ice_run;
  if (row.becomes_run) s_.cmd_hdr[0] = CMD_RUN;
  if (row.verify_box && value == REPLY_VERIFY_FAILED) {
    // The box runs a nested event loop: disarm first so that no tick answers this write twice.
    s_.reply_timeout = 0;
    if (hooks_.show_message_box) hooks_.show_message_box(VERIFY_FAILED_TEXT);
  }
}

// ---- Helpers ----

void DebugServer::relay(UsbDebug code, uint16_t address, uint16_t length, std::span<const uint8_t> data) {
  UsbDebugBytes command = encode_usb_command(code, address, length, data);
  if (hooks_.qen_write) hooks_.qen_write(command.bytes.data(), command.count);
}

void DebugServer::invalidate() { s_.sfr_valid = s_.stack_valid = s_.wreg_valid = s_.pc_valid = false; }

bool* DebugServer::valid_flag(Block block) {
  switch (block) {
    case Block::Sfr: return &s_.sfr_valid;
    case Block::Stack: return &s_.stack_valid;
    case Block::Wreg: return &s_.wreg_valid;
    case Block::Pc: return &s_.pc_valid;
    default: return nullptr;
  }
}

bool DebugServer::is_valid(Block block) {
  const bool* flag = valid_flag(block);
  return flag ? *flag : block == Block::Eeprom;  // the EEPROM block is constant
}

void DebugServer::send(std::optional<SocketId> socket, const uint8_t* bytes, size_t count) {
  if (!socket || count == 0) return;
  sockets_.send(*socket, bytes, count);
  // Reading stops well before this; only answers to other connections' commands (which follow
  // the latest event) can still pile up here.
  if (sockets_.unsent(*socket) > UNSENT_CLOSE_BYTES) {
    ui_log(log_, UNSENT_CLOSED, UNSENT_CLOSE_BYTES);
    drop_connection(*socket);
  }
}

void DebugServer::send_ack(std::optional<SocketId> socket) { send(socket, ack.data(), ack.size()); }

void DebugServer::send_program_status(int value) {
  // The program write's acknowledgement carries the download's outcome, little-endian: a
  // verified burn keeps the four zero bytes, a failed one must not read as a success.
  const uint32_t status = uint32_t(value);
  const uint8_t answer[ACK_SIZE] = {uint8_t(status), uint8_t(status >> 8), uint8_t(status >> 16), uint8_t(status >> 24)};
  send(s_.cur_sock, answer, sizeof answer);
}

void DebugServer::send_answer(std::optional<SocketId> socket, bool with_ack, std::span<const uint8_t> block) {
  // One send for the acknowledgement and its block, so that the block never waits for the
  // debugger's acknowledgement of the first few bytes.
  std::vector<uint8_t> answer;
  answer.reserve(ack.size() + block.size());
  if (with_ack) answer.insert(answer.end(), ack.begin(), ack.end());
  answer.insert(answer.end(), block.begin(), block.end());
  send(socket, answer.data(), answer.size());
}

std::vector<uint8_t> DebugServer::block_bytes(Block block, uint16_t address, uint16_t length) {
  switch (block) {
    // At most the register file's size: a longer read cannot make a larger answer.
    case Block::Sfr: return caches_.read_sfr(address, uint16_t(std::min<size_t>(length, SFR_CACHE_SIZE)));
    case Block::Eeprom: return {eeprom_image.begin(), eeprom_image.end()};
    case Block::Stack: {
      auto bytes = caches_.stack();
      return {bytes.begin(), bytes.end()};
    }
    case Block::Wreg: {
      auto bytes = caches_.wreg();
      return {bytes.begin(), bytes.end()};
    }
    case Block::Pc: return {pc_reply_.begin(), pc_reply_.end()};
    case Block::None: break;
  }
  return {};
}

}  // namespace debug
