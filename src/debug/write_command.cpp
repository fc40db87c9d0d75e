// The debugger's write command: gathering its data across chunks, then carrying it out.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "log/log.h"
#include "debug/debug_server.h"
#include "platform/trace.h"

namespace debug {
namespace {
constexpr uint16_t BLANK_WORD = 0x3FFF;
constexpr size_t DUMP_SIZE = 128;

std::string hex_dump(const char* title, const uint8_t* bytes) {
  std::string text = title;
  char item[16];
  for (size_t i = 0; i < DUMP_SIZE; ++i) {
    if (i % 16 == 0) {
      std::snprintf(item, sizeof item, "\n%04zx:", i);
      text += item;
    }
    std::snprintf(item, sizeof item, "%02x ", bytes[i]);
    text += item;
  }
  return text;
}
}  // namespace

namespace {
// Keeps what lands inside the image; the pointer still counts every byte received.
void store(WriteGathering& write, const uint8_t* bytes, size_t count) {
  if (write.ptr < long(PROG_SIZE)) {
    const size_t inside = std::min(count, PROG_SIZE - size_t(write.ptr));
    write.data.insert(write.data.end(), bytes, bytes + inside);
  }
  write.ptr += long(count);
}

void trace_gathering(size_t rlen, const WriteGathering& write) {
  VUV_TRACE("rlen=%zu,prog_len=%ld,prog_ptr=%ld\n", rlen, write.len, write.ptr);
}
}  // namespace

void DebugServer::begin_write(SocketId socket, const uint8_t* buffer, size_t rlen) {
  WriteGathering write;
  write.header = s_.cmd_hdr;
  const Header h = decode_header(write.header);
  write.len = h.length;
  write.ptr = h.address;
  const size_t data = rlen > HEADER_SIZE ? rlen - HEADER_SIZE : 0;
  write.len -= long(data);
  store(write, buffer + HEADER_SIZE, data);
  trace_gathering(rlen, write);
  // More data than announced leaves len negative: the next chunk ends the write.
  if (write.len == 0)
    submit({ticket(socket), write.header, std::move(write)});
  else
    connections_[socket].write = std::move(write);
}

void DebugServer::continue_write(SocketId socket, const uint8_t* buffer, size_t rlen) {
  std::optional<WriteGathering>& open = connections_[socket].write;
  WriteGathering& write = *open;
  write.idle_ticks = 0;
  const long count = long(rlen);
  if (write.len >= count) {
    write.len -= count;
    store(write, buffer, rlen);
  } else if (write.len > 0) {
    // The rest of the chunk is dropped, also when it holds a further command.
    store(write, buffer, size_t(write.len));
    write.len = 0;
  } else {
    write.ptr = 0;
    write.len = 0;
    VUV_TRACE("3:cmdUpdate\n");
  }
  trace_gathering(rlen, write);
  if (write.len != 0) return;
  WriteGathering done = std::move(write);
  open.reset();
  submit({ticket(socket), done.header, std::move(done)});
}

void DebugServer::abandon_idle_writes() {
  std::vector<SocketId> idle;
  for (auto& [socket, connection] : connections_)
    if (connection.write && ++connection.write->idle_ticks >= WRITE_IDLE_TICKS) idle.push_back(socket);
  for (SocketId socket : idle) {
    ui_log(log_, WRITE_ABANDONED_IDLE, WRITE_IDLE_TICKS / 10, connections_[socket].write->len);
    connections_[socket].write.reset();
    drop_connection(socket);
  }
}

void DebugServer::finish_write(const Ticket& from, const WriteGathering& write) {
  const Header h = decode_header(write.header);
  std::copy(write.data.begin(), write.data.end(), prog_.begin() + h.address);
  // The write is the command being answered now, whatever other connections sent meanwhile.
  s_.cmd_hdr = write.header;
  s_.have_cmd = true;
  VUV_TRACE("prog_ptr=%04lx\n", write.ptr);
  switch (h.space) {
    case SPACE_PROGRAM: {
      write_program(from, write);
      // An acknowledgement that no path labelled did not burn: never let it read as a burn.
      auto it = connections_.find(from.socket);
      if (live(from) && it->second.answered == AnswerStatus{AnswerKind::Answered})
        note(from, {AnswerKind::NotBurned, CMD_WRITE, SPACE_PROGRAM});
      break;
    }
    case SPACE_DATA: {
      VUV_TRACE("cmd_write_sfr");
      // Only the first data byte reaches the emulator, whatever the length.
      const uint8_t data[] = {prog_at(h.address)};
      relay_waiting(from, write.header, USB_WRITE_SFR, h.address, h.length, data);
      break;
    }
    case SPACE_EEPROM:
      send_ack(from, {AnswerKind::Answered, CMD_WRITE, SPACE_EEPROM});
      break;
    case SPACE_STACK: {
      const uint8_t data[] = {prog_at(h.address), prog_at(size_t(h.address) + 1)};
      relay_waiting(from, write.header, USB_WRITE_STACK, h.address, h.length, data);
      VUV_TRACE("Write STACK! STACK=%02x,length=%d,data0=%02x,data1=%02x", h.address, h.length, data[0], data[1]);
      break;
    }
    default:
      break;
  }
}

void DebugServer::answer_kept(std::optional<Ticket> to, AnswerKind kind) {
  // The same four zero bytes as a verified burn: the IDE knows no other. The answer-status
  // query tells a client that asks that nothing was burned.
  if (to) send_ack(*to, {kind, CMD_WRITE, SPACE_PROGRAM});
  relay(USB_KEEP_PROGRAM);
  program_kept_ = true;
}

void DebugServer::answer_program_kept() {
  VUV_TRACE("Cache Hitted: the emulator holds this program\n");
  answer_kept(take_download_write(), AnswerKind::Kept);
}

void DebugServer::answer_breakpoints_changed(const std::vector<uint16_t>& set, const std::vector<uint16_t>& cleared) {
  ui_log(log_, BREAKPOINTS_KEPT, set.size(), cleared.size());
  // Relayed in turn like any debugger's command; their answers go to nobody.
  for (uint16_t address : set) submit({Ticket{}, encode_header({CMD_SET_BREAK, 0, address, 0}), std::nullopt});
  for (uint16_t address : cleared) submit({Ticket{}, encode_header({CMD_CLEAR_BREAK, 0, address, 0}), std::nullopt});
  answer_kept(take_download_write(), AnswerKind::BreakpointsOnly);
}

void DebugServer::write_program(const Ticket& from, const WriteGathering& write) {
  VUV_TRACE("Write Program=%04lx,write_thread=%d\n", write.ptr, hooks_.write_thread && hooks_.write_thread() ? 1 : 0);
  // Anything but the IDE's whole program image is refused before it can reach the emulator:
  // stray bytes that happen to hold a write header must never start a download.
  const Header h = decode_header(write.header);
  if (h.address != IDE_PROGRAM_ADDRESS || h.length != IDE_PROGRAM_LENGTH) {
    ui_log(log_, PROGRAM_WRITE_REFUSED, unsigned(h.address), unsigned(h.length), unsigned(IDE_PROGRAM_LENGTH));
    send_program_status(from, REPLY_NO_VERIFY);  // nothing was loaded: never an answer that reads as done
    return;
  }
  bool blank = true;
  for (size_t i = 0; i < PROGRAM_COMPARE_SIZE && blank; i += 2)
    blank = uint16_t(prog_[i] | prog_[i + 1] << 8) == BLANK_WORD;
  // An all-erased image names no program: there is nothing to burn, and an ack of zero would
  // read as a verified burn (the IDE's "erase" was once answered so, with the emulator keeping
  // whatever it held). Refused like any write that loads nothing, with nothing relayed.
  if (blank) {
    VUV_TRACE("ERASE !!\n");
    ui_log(log_, PROGRAM_WRITE_ERASED, unsigned(PROGRAM_COMPARE_SIZE / 2 - 1));
    send_program_status(from, REPLY_NO_VERIFY);
    return;
  }
  VUV_TRACE("%s", hex_dump("\n\n prog:", prog_.data()).c_str());
  // Whether the emulator holds it already, or the file it must match, is the burn's to judge.
  // Answered when the burn reports its outcome through a reply request (which may come while
  // it is being started); no time-out.
  starting_write_ = from;
  program_kept_ = false;
  if (hooks_.program_written) hooks_.program_written(std::span<const uint8_t>(prog_.data(), PROGRAM_COMPARE_SIZE));
  if (starting_write_) download_write_ = std::exchange(starting_write_, std::nullopt);
  // A kept program leaves the target as it was; a burn resets it.
  if (!program_kept_) invalidate();
}

}  // namespace debug
