// The debugger's write command: gathering its data across chunks, then carrying it out.
#include <algorithm>
#include <cstdio>
#include <string>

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

void DebugServer::begin_write(const uint8_t* buffer, size_t rlen) {
  const Header h = decode_header(s_.cmd_hdr);
  s_.hdr_expected = false;
  s_.prog_len = h.length;
  s_.prog_ptr = h.address;
  const size_t data = rlen > HEADER_SIZE ? rlen - HEADER_SIZE : 0;
  s_.prog_len -= long(data);
  store(buffer + HEADER_SIZE, data);
  trace_gathering(rlen);
  // More data than announced leaves prog_len negative: the next chunk ends the write.
  if (s_.prog_len == 0) finish_write();
}

void DebugServer::continue_write(const uint8_t* buffer, size_t rlen) {
  const long count = long(rlen);
  if (s_.prog_len >= count) {
    s_.prog_len -= count;
    store(buffer, rlen);
  } else if (s_.prog_len > 0) {
    // The rest of the chunk is dropped, also when it holds a further command.
    store(buffer, size_t(s_.prog_len));
    s_.prog_len = 0;
  } else {
    s_.prog_ptr = 0;
    s_.prog_len = 0;
    VUV_TRACE("3:cmdUpdate\n");
  }
  trace_gathering(rlen);
  if (s_.prog_len == 0) finish_write();
}

void DebugServer::store(const uint8_t* bytes, size_t count) {
  // Only what lands inside prog is kept; the pointer still counts every byte received.
  if (s_.prog_ptr < long(prog_.size())) {
    size_t inside = std::min(count, prog_.size() - size_t(s_.prog_ptr));
    std::copy_n(bytes, inside, prog_.begin() + s_.prog_ptr);
  }
  s_.prog_ptr += long(count);
}

void DebugServer::trace_gathering(size_t rlen) const {
  VUV_TRACE("rlen=%zu,prog_len=%ld,prog_ptr=%ld\n", rlen, s_.prog_len, s_.prog_ptr);
}

void DebugServer::finish_write() {
  s_.hdr_expected = true;
  VUV_TRACE("prog_ptr=%04lx\n", s_.prog_ptr);
  const Header h = decode_header(s_.cmd_hdr);
  switch (h.space) {
    case SPACE_PROGRAM:
      write_program();
      break;
    case SPACE_DATA: {
      VUV_TRACE("cmd_write_sfr");
      // Only the first data byte reaches the emulator, whatever the length.
      const uint8_t data[] = {prog_at(h.address)};
      relay(USB_WRITE_SFR, h.address, h.length, data);
      s_.reply_timeout = REPLY_TIMEOUT_TICKS;
      break;
    }
    case SPACE_EEPROM:
      send_ack(s_.cur_sock);
      break;
    case SPACE_STACK: {
      const uint8_t data[] = {prog_at(h.address), prog_at(size_t(h.address) + 1)};
      relay(USB_WRITE_STACK, h.address, h.length, data);
      VUV_TRACE("Write STACK! STACK=%02x,length=%d,data0=%02x,data1=%02x", h.address, h.length, data[0], data[1]);
      s_.reply_timeout = REPLY_TIMEOUT_TICKS;
      break;
    }
    default:
      break;
  }
}

void DebugServer::write_program() {
  VUV_TRACE("Write Program=%04lx,write_thread=%d\n", s_.prog_ptr, hooks_.write_thread && hooks_.write_thread() ? 1 : 0);
  bool blank = true;
  for (size_t i = 0; i < PROGRAM_COMPARE_SIZE && blank; i += 2)
    blank = uint16_t(prog_[i] | prog_[i + 1] << 8) == BLANK_WORD;
  if (blank) {
    VUV_TRACE("ERASE !!\n");
    send_ack(s_.cur_sock);
    relay(USB_KEEP_PROGRAM);
    return;
  }
  VUV_TRACE("%s", hex_dump("\n\n prog:", prog_.data()).c_str());
  VUV_TRACE("%s", hex_dump("\n\n fileBuf:", file_buf_.data()).c_str());
  const auto mismatch = std::mismatch(prog_.begin(), prog_.begin() + PROGRAM_COMPARE_SIZE, file_buf_.begin());
  const int equal = int(mismatch.first - prog_.begin());
  if (equal == int(PROGRAM_COMPARE_SIZE)) {
    VUV_TRACE("Cache Hitted,i=%d\n", equal);
    send_ack(s_.cur_sock);
    relay(USB_KEEP_PROGRAM);
    return;
  }
  VUV_TRACE("Cache Missed,i=%d\n", equal);
  // Answered when the download reports its outcome through a reply request; no time-out.
  if (hooks_.start_download) hooks_.start_download();
  invalidate();
}

}  // namespace debug
