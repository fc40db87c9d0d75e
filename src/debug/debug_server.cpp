#include "debug/debug_server.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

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

// How the command waiting for the emulator is answered (run and reset are answered apart, a
// program write by its download).
enum class Gate { Always, StepDone, HaltDone };
struct AnswerRow {
  uint8_t code;
  int space;
  const char* timeout_log;  // logged only when the request is a time-out
  Gate gate;                // without it and without a time-out, nothing is sent yet
  bool acks_runs;           // the pending runs are acknowledged first
  Block block;              // sent after the ack, and marked valid
  int ice_run;              // -1: unchanged
};

namespace {
constexpr AnswerRow answer_rows[] = {
    {CMD_STEP, ANY_SPACE, "cmd step timerout", Gate::StepDone, false, Block::None, 0},
    {CMD_HALT, ANY_SPACE, "cmd halt timerout", Gate::HaltDone, true, Block::None, 0},
    {CMD_WRITE, SPACE_DATA, "cmd write sfr timerout", Gate::Always, false, Block::None, -1},
    {CMD_WRITE, SPACE_STACK, "cmd write stack timerout", Gate::Always, false, Block::None, -1},
    {CMD_READ, SPACE_DATA, "sfr read timerout", Gate::Always, false, Block::Sfr, -1},
    {CMD_READ, SPACE_STACK, "stack read timerout", Gate::Always, false, Block::Stack, -1},
    {CMD_READ_WREG, ANY_SPACE, "wreg read timerout", Gate::Always, false, Block::Wreg, -1},
    {CMD_SET_BREAK, ANY_SPACE, "cmd set break timerout", Gate::Always, false, Block::None, -1},
    {CMD_CLEAR_BREAK, ANY_SPACE, "cmd clr break timerout", Gate::Always, false, Block::None, -1},
    {CMD_READ_PC, ANY_SPACE, "pc read timerout", Gate::Always, false, Block::Pc, -1},
};
}  // namespace

DebugServer::DebugServer(DebugSockets& sockets, ReplyRequests& replies, logging::LogPane& log, DebugHooks hooks)
    : sockets_(sockets), replies_(replies), log_(log), hooks_(std::move(hooks)),
      prog_(PROG_SIZE, 0) {}

void DebugServer::clear_break_table() {
  break_table_.fill(0);
  break_holders_.fill(0);
  for (auto& entry : connections_) entry.second.breakpoints.clear();
}

void DebugServer::clear_emulator_breakpoints() {
  // What an earlier connection left in the emulator would stop the target where nobody asked:
  // cleared there too, relayed in turn with their answers to nobody.
  for (uint16_t address = 0; address < BREAK_TABLE_SIZE; ++address)
    if (emulator_may_stop_[address]) submit({Ticket{}, encode_header({CMD_CLEAR_BREAK, 0, address, 0}), std::nullopt});
}

void DebugServer::release_breakpoints(Connection& connection) {
  // The emulator keeps them until the next download, as when a lone debugger leaves; the next
  // download leaves out every breakpoint that no connection still holds.
  for (uint16_t address : connection.breakpoints)
    if (--break_holders_[address] == 0) break_table_[address] = 0;
  connection.breakpoints.clear();
}

// ---- Connections ----

DebugServer::Connection& DebugServer::connection(SocketId socket) {
  Connection& c = connections_[socket];
  if (c.serial == 0) c.serial = next_serial_++;
  return c;
}

DebugServer::Ticket DebugServer::ticket(SocketId socket) { return {socket, connection(socket).serial}; }

bool DebugServer::live(const Ticket& to) const {
  auto it = connections_.find(to.socket);
  return to.serial != 0 && it != connections_.end() && it->second.serial == to.serial;
}

// ---- Socket events ----

int DebugServer::on_socket_event(SocketId socket, int event, int error) {
  s_.cur_sock = socket;
  if (error != 0) {
    drop_connection(socket);
    return 0;
  }
  switch (event) {
    case EVENT_ACCEPT: {
      SocketId accepted = 0;
      const bool took = sockets_.accept(socket, accepted);
      // A refused connection was never a debugger's: nothing a connection resets is touched.
      if (took && !admit(accepted)) break;
      // A connection alone starts from no breakpoints, as a lone debugger always did (also those
      // of a connection that broke off); beside others it has none of its own yet.
      if (connections_.empty()) {
        clear_break_table();
        clear_emulator_breakpoints();
      }
      if (took) {
        connections_.erase(accepted);
        connection(accepted);
      }
      VUV_TRACE("有客户端连上来了\n");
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
    case EVENT_CLOSE: {
      auto it = connections_.find(socket);
      if (it != connections_.end()) release_breakpoints(it->second);
      drop_connection(socket);
      VUV_TRACE("有客户端断开了,haltrun=%d\n", s_.haltrun);
      s_.haltrun = 0;
      break;
    }
    case EVENT_ACCEPT_PAUSED:
      ui_log(log_, "%s", ACCEPT_PAUSED);
      break;
    default:
      break;
  }
  return 1;
}

bool DebugServer::admit(SocketId socket) {
  const platform::Peer peer = sockets_.peer(socket);
  if (peer.owner != platform::PeerOwner::Us && !other_users_allowed_) {
    sockets_.close(socket);
    ui_log(log_, peer.owner == platform::PeerOwner::OtherUser ? PEER_OTHER_USER : PEER_UNKNOWN,
           peer.endpoint.address.c_str(), unsigned(peer.endpoint.port));
    return false;
  }
  if (connections_.size() < MAX_CONNECTIONS) {
    full_said_ = false;
    return true;
  }
  sockets_.close(socket);
  if (!full_said_) ui_log(log_, CONNECTIONS_FULL, MAX_CONNECTIONS);
  full_said_ = true;
  return false;
}

void DebugServer::read_chunk(SocketId socket) {
  Connection& connection = this->connection(socket);
  // A debugger that sends without reading its answers is left unread (the system then stops
  // it sending) until they have gone; otherwise its answers would pile up without bound.
  if (sockets_.unsent(socket) > UNSENT_PAUSE_BYTES) {
    if (!connection.paused) VUV_TRACE("answers unsent: connection not read\n");
    connection.paused = true;
    return;
  }
  // Likewise one that sends commands for the emulator without waiting for their answers: its
  // commands wait their turn, and it is read on as they are carried out.
  if (queued(connection.serial) >= QUEUED_PAUSE_COMMANDS) {
    if (!connection.paused) VUV_TRACE("commands queued: connection not read\n");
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
  const uint64_t serial = it->second.serial;
  // Commands still waiting their turn have nobody to answer. A breakpoint of a connection that
  // broke off stays held (as the emulator still has it) until a debugger connects alone.
  std::erase_if(queue_, [&](const Command& c) { return c.from.serial == serial; });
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

// ---- Chunk intake, the queue and dispatch ----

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
  if (s_.cmd_hdr[0] == CMD_WRITE) {
    begin_write(socket, buffer, rlen);  // submitted once its data are whole
    return;
  }
  submit({ticket(socket), s_.cmd_hdr, std::nullopt});
}

bool DebugServer::busy(const Ticket& from) const {
  if (waiting_ && waiting_->to == from) return true;
  return std::any_of(queue_.begin(), queue_.end(), [&](const Command& c) { return c.from == from; });
}

bool DebugServer::would_relay(const Command& command) const {
  const Header h = decode_header(command.header);
  auto read = std::find_if(std::begin(cached_reads), std::end(cached_reads), [&](const CachedRead& r) {
    return r.code == h.code && space_matches(r.space, h.space);
  });
  if (read != std::end(cached_reads)) {
    if (read->block == Block::Eeprom) return false;
    switch (read->block) {
      case Block::Sfr: return !s_.sfr_valid;
      case Block::Stack: return !s_.stack_valid;
      case Block::Wreg: return !s_.wreg_valid;
      default: return !s_.pc_valid;
    }
  }
  switch (h.code) {
    case CMD_RUN:
    case CMD_STEP:
    case CMD_HALT:
    case CMD_RESET:
      return true;
    case CMD_WRITE:
      return h.space == SPACE_DATA || h.space == SPACE_STACK;
    case CMD_SET_BREAK:
      return s_.iceRun == 0;
    case CMD_CLEAR_BREAK: {
      if (h.address >= BREAK_TABLE_SIZE) return true;
      auto it = connections_.find(command.from.socket);
      const bool own = it != connections_.end() && it->second.serial == command.from.serial &&
                       it->second.breakpoints.count(h.address);
      return break_holders_[h.address] - (own ? 1 : 0) == 0;
    }
    default:
      return false;
  }
}

void DebugServer::submit(Command command) {
  // A connection's answers come in the order of its commands; the emulator's in arrival order.
  if (busy(command.from) || (would_relay(command) && (waiting_ || !queue_.empty())))
    queue_.push_back(std::move(command));
  else
    execute(command);
}

size_t DebugServer::queued(uint64_t serial) const {
  return size_t(std::count_if(queue_.begin(), queue_.end(), [&](const Command& c) { return c.from.serial == serial; }));
}

void DebugServer::pump() {
  while (!waiting_ && !queue_.empty()) {
    Command next = std::move(queue_.front());
    queue_.pop_front();
    execute(next);
    // A connection left unread for its queued commands is read on once they are fewer.
    auto it = connections_.find(next.from.socket);
    if (it != connections_.end() && it->second.serial == next.from.serial && it->second.paused &&
        queued(next.from.serial) < QUEUED_PAUSE_COMMANDS && sockets_.unsent(next.from.socket) <= UNSENT_PAUSE_BYTES)
      read_chunk(next.from.socket);
  }
}

void DebugServer::execute(const Command& command) {
  const Header h = decode_header(command.header);
  const Ticket& from = command.from;
  if (command.write) {
    finish_write(from, *command.write);
    return;
  }
  if (from.serial == 0) {  // a breakpoint relay of a program write
    relay_waiting(from, command.header, h.code == CMD_SET_BREAK ? USB_SET_BREAK : USB_CLEAR_BREAK, h.address);
    return;
  }
  if (cached_read(from, h) || run_control(from, h)) return;
  switch (h.code) {
    case CMD_IDENTIFY:
    case CMD_REINIT:
      caches_.set_chip_pc(0);
      invalidate();
      if (h.code == CMD_IDENTIFY)
        send_answer(from, true, target_info, {AnswerKind::Answered, h.code});
      else
        send_ack(from, {AnswerKind::Answered, h.code});
      break;
    case CMD_SET_BREAK:
      set_breakpoint(from, h.address);
      break;
    case CMD_CLEAR_BREAK:
      clear_breakpoint(from, h.address);
      break;
    case CMD_EXT_CAPABILITIES:
    case CMD_EXT_ANSWER_STATUS:
      answer_extension(from, h.code);
      break;
    default:
      break;
  }
}

void DebugServer::answer_extension(const Ticket& to, uint8_t code) {
  // Not an answer of its own: asking twice tells the same, and the status never describes itself.
  std::vector<uint8_t> block;
  if (code == CMD_EXT_CAPABILITIES) {
    block = encode_capabilities();
  } else {
    auto it = connections_.find(to.socket);
    block = encode_answer_status(live(to) ? it->second.answered : AnswerStatus{});
  }
  std::vector<uint8_t> answer(ack.begin(), ack.end());
  answer.insert(answer.end(), block.begin(), block.end());
  send(to, answer.data(), answer.size());
}

void DebugServer::relay_waiting(const Ticket& from, const std::array<uint8_t, HEADER_SIZE>& header, UsbDebug code,
                                uint16_t address, uint16_t length, std::span<const uint8_t> data) {
  relay(code, address, length, data);
  waiting_ = Waiting{from, header};
  s_.reply_timeout = REPLY_TIMEOUT_TICKS;
}

bool DebugServer::cached_read(const Ticket& from, const Header& h) {
  auto row = std::find_if(std::begin(cached_reads), std::end(cached_reads), [&](const CachedRead& r) {
    return r.code == h.code && space_matches(r.space, h.space);
  });
  if (row == std::end(cached_reads)) {
    // Other read sub-codes get no answer at all.
    return h.code == CMD_READ;
  }
  if (is_valid(row->block)) {
    send_answer(from, true, block_bytes(row->block, h.address, h.length), {AnswerKind::Answered, h.code, h.space});
    return true;
  }
  VUV_TRACE("%s", row->miss_trace);
  relay_waiting(from, encode_header(h), row->usb);
  return true;
}

bool DebugServer::run_control(const Ticket& from, const Header& h) {
  auto row = std::find_if(std::begin(run_controls), std::end(run_controls),
                          [&](const RunControl& r) { return r.code == h.code; });
  if (row == std::end(run_controls)) return false;
  if (row->trace) VUV_TRACE("%s", row->trace);
  if (row->records_run_sock) {
    for (auto& entry : connections_) entry.second.ran = false;
    connection(from.socket).ran = true;
    last_run_ = from;
    s_.run_sock = from.socket;
    if (std::find(runs_.begin(), runs_.end(), from) == runs_.end()) runs_.push_back(from);
  }
  if (row->clears == Clears::StepDone) caches_.clear_step_done();
  if (row->clears == Clears::HaltDone) caches_.clear_halt_done();
  if (row->sets_haltrun) s_.haltrun = 1;
  if (row->timeout != 0) {
    relay_waiting(from, encode_header(h), row->usb);
  } else {
    // Run and reset are answered when the emulator reports, however long it takes.
    relay(row->usb);
    if (h.code == CMD_RESET) resets_.push_back(from);
  }
  invalidate();
  return true;
}

void DebugServer::set_breakpoint(const Ticket& from, uint16_t address) {
  // Addresses past the table are answered as usual and recorded nowhere.
  if (address < break_table_.size() && connection(from.socket).breakpoints.insert(address).second) {
    ++break_holders_[address];
    break_table_[address] = 1;
  }
  VUV_TRACE("cmd_break,%04x\n", address);
  if (s_.iceRun != 0) {
    // While the target runs the breakpoint reaches it with the next program write: the
    // answer-status query says so, as the target would not stop there before.
    VUV_TRACE("iceRun=%d,return ack\n", s_.iceRun);
    if (address < BREAK_TABLE_SIZE) emulator_may_stop_[address] = 1;
    send_ack(from, {AnswerKind::Recorded, CMD_SET_BREAK});
    return;
  }
  relay_waiting(from, encode_header({CMD_SET_BREAK, 0, address, 0}), USB_SET_BREAK, address);
}

void DebugServer::clear_breakpoint(const Ticket& from, uint16_t address) {
  VUV_TRACE("cmd_clr_break,%04x\n", address);
  if (address < break_table_.size()) {
    if (connection(from.socket).breakpoints.erase(address) && break_holders_[address] > 0) --break_holders_[address];
    if (break_holders_[address] != 0) {
      // Another debugger still stops there: the emulator keeps it.
      VUV_TRACE("break %04x kept for another debugger\n", address);
      send_ack(from, {AnswerKind::Answered, CMD_CLEAR_BREAK});
      return;
    }
    break_table_[address] = 0;
  }
  relay_waiting(from, encode_header({CMD_CLEAR_BREAK, 0, address, 0}), USB_CLEAR_BREAK, address);
}

// ---- Replies, requests and the time-out ----

void DebugServer::on_debug_reply(std::span<const uint8_t> report) {
  if (!caches_.decode_reply(report)) return;
  reply_code_ = report.size() > 2 ? report[2] : -1;
  replies_.request_reply(FROM_EMULATOR, REPLY_ANSWERED);
}

void DebugServer::on_timer_tick() {
  abandon_idle_writes();
  if (!waiting_ || s_.reply_timeout == 0) return;
  --s_.reply_timeout;
  if (s_.reply_timeout == 1) answer_waiting(true);
}

intptr_t DebugServer::on_reply_request(int value, ReplySource source) {
  if (source == FROM_DOWNLOAD) {
    answer_program_write(value);
    return 1;
  }
  const int code = reply_code_.exchange(-1);
  // A report of the run state answers the run or reset; any other reply the command waiting.
  if ((code == REPLY_RUN_BREAK || code == REPLY_RESET_RUN) && answer_run_side()) return 1;
  if (waiting_)
    answer_waiting(false);
  else
    answer_run_side();
  return 1;
}

bool DebugServer::answer_run_side() {
  if (!resets_.empty()) {
    const std::vector<Ticket> resets = std::exchange(resets_, {});
    VUV_TRACE("return cmd_reset\n");
    for (const Ticket& to : resets) send_ack(to, {AnswerKind::Answered, CMD_RESET});
    s_.iceRun = 1;
    s_.cmd_hdr[0] = CMD_RUN;
    // The target runs again: its next stop answers the last run's connection.
    if (last_run_ && live(*last_run_) && std::find(runs_.begin(), runs_.end(), *last_run_) == runs_.end())
      runs_.push_back(*last_run_);
    return true;
  }
  if (runs_.empty()) return false;
  const std::vector<Ticket> runs = std::exchange(runs_, {});
  for (const Ticket& to : runs) send_ack(to, {AnswerKind::Answered, CMD_RUN});
  s_.iceRun = 1;
  return true;
}

void DebugServer::answer_waiting(bool timed_out) {
  const Waiting waiting = *waiting_;
  const Header h = decode_header(waiting.header);
  auto row = std::find_if(std::begin(answer_rows), std::end(answer_rows), [&](const AnswerRow& r) {
    return r.code == h.code && space_matches(r.space, h.space);
  });
  if (row != std::end(answer_rows)) {
    // A step or halt not yet done keeps waiting, with its time-out.
    if (row->gate == Gate::StepDone && !caches_.step_done() && !timed_out) return;
    if (row->gate == Gate::HaltDone && !caches_.halt_done() && !timed_out) return;
    answer_row(*row, waiting.to, h, timed_out);
  }
  waiting_.reset();
  s_.reply_timeout = 0;
  pump();
}

void DebugServer::answer_row(const AnswerRow& row, const Ticket& to, const Header& h, bool timed_out) {
  if (timed_out && row.timeout_log) ui_log(log_, "%s", row.timeout_log);
  // Answered from the caches as they stand: only the answer-status query tells it from a reply.
  const AnswerStatus status{timed_out ? AnswerKind::TimedOut : AnswerKind::Answered, h.code, h.space};
  if (row.block == Block::Pc) {
    const uint16_t pc = caches_.chip_pc();
    VUV_TRACE("chip_pc=%04x\n", pc);
    pc_reply_[0] = uint8_t(pc);
    pc_reply_[1] = uint8_t(pc >> 8);
  }
  if (row.acks_runs) {
    // A halt answers the runs still pending, and a connection that ran gets the acknowledgement
    // of its run before that of its halt, as a lone debugger always has.
    // A run acknowledged by a halt that timed out may still be running: that time-out is its status.
    const AnswerStatus run_status = timed_out ? status : AnswerStatus{AnswerKind::Answered, CMD_RUN};
    const std::vector<Ticket> runs = std::exchange(runs_, {});
    for (const Ticket& run : runs) send_ack(run, run_status);
    auto it = connections_.find(to.socket);
    const bool ran = live(to) && it->second.ran;
    if (ran && std::find(runs.begin(), runs.end(), to) == runs.end()) send_ack(to, run_status);
  }
  send_answer(to, true, block_bytes(row.block, h.address, h.length), status);
  if (bool* flag = valid_flag(row.block)) *flag = true;
  if (row.ice_run >= 0) s_.iceRun = row.ice_run;
}

void DebugServer::answer_program_write(int value) {
  // Only a program write waiting for its download is answered: a verification status of a
  // burn started at the window has no debugger to tell.
  std::optional<Ticket> to = take_download_write();
  if (!to) return;
  send_program_status(*to, value);
  if (value == REPLY_VERIFY_FAILED && hooks_.show_message_box) hooks_.show_message_box(VERIFY_FAILED_TEXT);
}

// ---- Helpers ----

std::optional<DebugServer::Ticket> DebugServer::take_download_write() {
  return starting_write_ ? std::exchange(starting_write_, std::nullopt) : std::exchange(download_write_, std::nullopt);
}

void DebugServer::relay(UsbDebug code, uint16_t address, uint16_t length, std::span<const uint8_t> data) {
  if ((code == USB_SET_BREAK || code == USB_CLEAR_BREAK) && address < BREAK_TABLE_SIZE)
    emulator_may_stop_[address] = code == USB_SET_BREAK;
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

void DebugServer::send(const Ticket& to, const uint8_t* bytes, size_t count) {
  if (!live(to) || count == 0) return;
  sockets_.send(to.socket, bytes, count);
  // Reading stops well before this; only a halt's acknowledgements of other connections' runs
  // can still add to a connection that does not read.
  if (sockets_.unsent(to.socket) > UNSENT_CLOSE_BYTES) {
    ui_log(log_, UNSENT_CLOSED, UNSENT_CLOSE_BYTES);
    drop_connection(to.socket);
  }
}

void DebugServer::note(const Ticket& to, AnswerStatus status) {
  if (live(to)) connections_[to.socket].answered = status;
}

void DebugServer::send_ack(const Ticket& to, AnswerStatus status) {
  note(to, status);
  send(to, ack.data(), ack.size());
}

void DebugServer::send_program_status(const Ticket& to, int value) {
  // The program write's acknowledgement carries the download's outcome, little-endian: a
  // verified burn keeps the four zero bytes, a failed one must not read as a success.
  const uint32_t status = uint32_t(value);
  const uint8_t answer[ACK_SIZE] = {uint8_t(status), uint8_t(status >> 8), uint8_t(status >> 16), uint8_t(status >> 24)};
  note(to, {value == REPLY_ANSWERED ? AnswerKind::Burned : AnswerKind::Refused, CMD_WRITE, SPACE_PROGRAM, status});
  send(to, answer, sizeof answer);
}

void DebugServer::send_answer(const Ticket& to, bool with_ack, std::span<const uint8_t> block, AnswerStatus status) {
  note(to, status);
  // One send for the acknowledgement and its block, so that the block never waits for the
  // debugger's acknowledgement of the first few bytes.
  std::vector<uint8_t> answer;
  answer.reserve(ack.size() + block.size());
  if (with_ack) answer.insert(answer.end(), ack.begin(), ack.end());
  answer.insert(answer.end(), block.begin(), block.end());
  send(to, answer.data(), answer.size());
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
