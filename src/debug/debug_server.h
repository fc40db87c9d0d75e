#pragma once
// The debug server behind the window's TCP listener: takes the debugger's socket events and
// chunks, answers from constant blocks and caches or relays commands to the emulator, gathers
// write data, and answers relayed commands when the emulator replies or a time-out runs out.
//
// Threads: everything runs on the user-interface thread except on_debug_reply, which the
// report receiver calls. The relay state (cmd_hdr, the gathering state, reply_timeout, the
// valid flags, iceRun, haltrun, run_sock, cur_sock, break_table, pc_reply) is touched by the
// user-interface thread alone and needs no lock; the caches are guarded inside TargetCaches.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "debug/debug_sockets.h"
#include "debug/protocol.h"
#include "debug/target_caches.h"
#include "platform/log_pane.h"
#include "platform/messages.h"

namespace debug {

struct AnswerRow;

// What the server needs from the rest of the window. Each is called on the user-interface
// thread; an empty function is skipped.
struct DebugHooks {
  // USBIO_QEN_WRITE(0, count, bytes); its result is not examined.
  std::function<void(const uint8_t* bytes, int count)> qen_write;
  // The program download's start (the download button's action), run directly. It must end in
  // a reply request: value 0 or 2 with the verification status, value 1 when it ends without
  // one (file failed to load, send failure, refusal, silent emulator, time-out), which may come
  // as a nested call before start_download returns.
  std::function<void()> start_download;
  // Shows a system-modal message box with an OK button and returns once it is closed.
  std::function<void(const char* text)> show_message_box;
  // Whether a download sender thread runs; only traced.
  std::function<bool()> write_thread;
};

// Cached or constant answer blocks.
enum class Block : uint8_t { None, Sfr, Eeprom, Stack, Wreg, Pc };

// The relay state shared by all debugger connections (read-only view for tests and tools).
struct RelayState {
  std::array<uint8_t, HEADER_SIZE> cmd_hdr{};
  bool have_cmd = false;          // false until the first header arrives
  bool hdr_expected = true;
  long prog_ptr = 0;
  long prog_len = 0;              // negative when a first chunk carried more than announced
  int reply_timeout = 0;          // timer ticks; 0 = not armed
  std::optional<SocketId> cur_sock;
  std::optional<SocketId> run_sock;
  int haltrun = 0;
  int iceRun = 0;
  bool sfr_valid = false;
  bool stack_valid = false;
  bool wreg_valid = false;
  bool pc_valid = false;
};

inline constexpr int REPLY_TIMEOUT_TICKS = 10;
inline constexpr const char* VERIFY_FAILED_TEXT = "仿真器文件下载校验失败！";

class DebugServer {
public:
  // file_buf is the emulation-file image (owned by the caller, outlives the server); it is
  // compared with program writes and zeroed when a debugger leaves without run or halt.
  DebugServer(DebugSockets& sockets, platform::MessageWindow& window, platform::LogPane& log,
              std::span<uint8_t, PROG_SIZE> file_buf, DebugHooks hooks);

  // UI thread: one socket event (MSG_SOCKET_EVENT). event is 1 read, 2 write, 8 accept,
  // 32 close; error is the event's error code. Returns 0 when the event carried an error.
  int on_socket_event(SocketId socket, int event, int error);

  // UI thread: the reply request (MSG_REPLY_REQUEST, value in the second parameter): answers
  // the last command according to cmd_hdr and disarms the time-out. Returns 1.
  intptr_t on_reply_request(int value);

  // UI thread: the reply time-out duty of each 100 ms timer tick. When the count-down reaches
  // 1 it calls on_reply_request(0) directly (the window's own send would do the same).
  void on_timer_tick();

  // Receiver thread: decodes one report whose byte 0 is 0xA3 into the caches and, when the
  // reply completes an answer, sends MSG_REPLY_REQUEST (value 0) through the window and waits.
  void on_debug_reply(std::span<const uint8_t> report);

  // UI thread: the breakpoint flags the program download reads, and clearing them (start-up,
  // a new emulation file).
  std::span<const uint8_t, BREAK_TABLE_SIZE> break_table() const { return break_table_; }
  void clear_break_table();

  const RelayState& state() const { return s_; }
  const TargetCaches& caches() const { return caches_; }
  std::span<const uint8_t, PROG_SIZE> prog() const { return std::span<const uint8_t, PROG_SIZE>(prog_.data(), PROG_SIZE); }

private:
  void take_chunk(const uint8_t* buffer, size_t rlen);
  void dispatch(const uint8_t* buffer, size_t rlen);
  bool cached_read(uint8_t code, uint8_t space, uint16_t address, uint16_t length);
  bool run_control(uint8_t code);
  void set_breakpoint(uint16_t address);
  void clear_breakpoint(uint16_t address);

  // Write gathering and carrying out.
  void begin_write(const uint8_t* buffer, size_t rlen);
  void continue_write(const uint8_t* buffer, size_t rlen);
  void store(const uint8_t* bytes, size_t count);
  void trace_gathering(size_t rlen) const;
  void finish_write();
  void write_program();
  uint8_t prog_at(size_t index) const { return index < prog_.size() ? prog_[index] : 0; }

  void answer_request(const AnswerRow& row, bool timed_out, int value);
  void relay(UsbDebug code, uint16_t address = 0, uint16_t length = 0, std::span<const uint8_t> data = {});
  void invalidate();
  bool* valid_flag(Block block);  // nullptr for constant blocks
  bool is_valid(Block block);
  void send(std::optional<SocketId> socket, const uint8_t* bytes, size_t count);
  void send_ack(std::optional<SocketId> socket);
  // Sends the acknowledgement (when with_ack) and the block together.
  void send_answer(std::optional<SocketId> socket, bool with_ack, std::span<const uint8_t> block);
  std::vector<uint8_t> block_bytes(Block block, uint16_t address, uint16_t length);

  DebugSockets& sockets_;
  platform::MessageWindow& window_;
  platform::LogPane& log_;
  std::span<uint8_t, PROG_SIZE> file_buf_;
  DebugHooks hooks_;

  RelayState s_;
  TargetCaches caches_;
  std::array<uint8_t, BREAK_TABLE_SIZE> break_table_{};
  std::array<uint8_t, PC_REPLY_SIZE> pc_reply_{};
  std::vector<uint8_t> prog_;
  std::array<uint8_t, RECEIVE_BUFFER_SIZE> receive_buffer_{};
  // Connections whose first chunk has passed the cross-protocol check.
  std::set<SocketId> checked_sockets_;
};

}  // namespace debug
