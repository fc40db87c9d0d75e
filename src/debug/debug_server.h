#pragma once
// The debug server behind the window's TCP listener: takes the debugger's socket events and
// chunks, answers from constant blocks and caches or relays commands to the emulator, gathers
// write data, and answers relayed commands when the emulator replies or a time-out runs out.
//
// Several debuggers may be connected at once. Every answer goes to the connection that sent
// the command, once: a command that waits for the emulator is tied to its connection, and the
// commands of all connections that need the emulator take turns in arrival order while the
// others' commands answered from the caches go at once. Breakpoints belong to the connection
// that set them; the emulator holds their union.
//
// Threads: everything runs on the user-interface thread except on_debug_reply, which the
// report receiver calls. The relay state (cmd_hdr, the connections with their gathering
// state, the waiting command and the queue, reply_timeout, the valid flags, iceRun, haltrun,
// run_sock, cur_sock, break_table, pc_reply) is touched by the user-interface thread alone and
// needs no lock; the caches are guarded inside TargetCaches.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "debug/debug_sockets.h"
#include "debug/protocol.h"
#include "debug/reply_requests.h"
#include "debug/target_caches.h"
#include "log/log_pane.h"

namespace debug {

struct AnswerRow;

// What the server needs from the rest of the window. Each is called on the user-interface
// thread; an empty function is skipped.
struct DebugHooks {
  // USBIO_QEN_WRITE(0, count, bytes); its result is not examined.
  std::function<void(const uint8_t* bytes, int count)> qen_write;
  // The debugger wrote this program image: burn it, with the breakpoints of break_table(),
  // unless the emulator holds it already (then answer_program_kept or answer_breakpoints_changed).
  // It must end in a reply request: value 0 or 2 with the verification status, value 1 when it
  // ends without one (file failed to load, another program than the file's, send failure,
  // refusal, silent emulator, time-out), which may come as a nested call before it returns.
  std::function<void(std::span<const uint8_t> written)> program_written;
  // Shows a system-modal notice and returns once the user has closed it.
  std::function<void(const char* text)> show_message_box;
  // Whether a download sender thread runs; only traced.
  std::function<bool()> write_thread;
};

// Cached or constant answer blocks.
enum class Block : uint8_t { None, Sfr, Eeprom, Stack, Wreg, Pc };

// The relay state shared by all debugger connections (read-only view for tests and tools).
struct RelayState {
  std::array<uint8_t, HEADER_SIZE> cmd_hdr{};  // the last command received or answered
  bool have_cmd = false;          // false until the first header arrives
  int reply_timeout = 0;          // timer ticks of the command waiting for the emulator; 0 = none
  std::optional<SocketId> cur_sock;  // the socket of the latest event (answers no longer follow it)
  std::optional<SocketId> run_sock;  // the connection of the last run command
  int haltrun = 0;
  int iceRun = 0;
  bool sfr_valid = false;
  bool stack_valid = false;
  bool wreg_valid = false;
  bool pc_valid = false;
};

// A write whose data are still arriving. It belongs to the connection that sent its header:
// only that connection's chunks are its data.
struct WriteGathering {
  std::array<uint8_t, HEADER_SIZE> header{};
  long ptr = 0;               // offset in the image where the next byte lands
  long len = 0;               // bytes still expected; negative when the first chunk brought more
  std::vector<uint8_t> data;  // the bytes received so far that land inside the image, from A on
  int idle_ticks = 0;         // timer ticks since the connection last sent bytes
};

inline constexpr int REPLY_TIMEOUT_TICKS = 10;
// A write whose connection sends nothing for this many 100 ms ticks is abandoned and the
// connection closed: its late bytes could no longer be told from commands.
inline constexpr int WRITE_IDLE_TICKS = 50;
// A connection whose answers wait unsent past the first bound is not read until they have
// gone; past the second it is closed. No answer is larger than 516 bytes.
inline constexpr size_t UNSENT_PAUSE_BYTES = 64 * 1024;
inline constexpr size_t UNSENT_CLOSE_BYTES = 1024 * 1024;
// A connection with this many commands waiting their turn for the emulator is not read until
// fewer wait (a debugger waits for each answer, so it never has more than one).
inline constexpr size_t QUEUED_PAUSE_COMMANDS = 16;
// The only program write carried out: the whole program memory from address 0, as the IDE sends it.
inline constexpr uint16_t IDE_PROGRAM_ADDRESS = 0;
inline constexpr uint16_t IDE_PROGRAM_LENGTH = uint16_t(PROGRAM_COMPARE_SIZE);

inline constexpr const char* VERIFY_FAILED_TEXT = "仿真器文件下载校验失败！";
inline constexpr const char* PROGRAM_WRITE_REFUSED = "调试器写程序的地址%u、长度%u不是从地址0开始的%u字节，不下载!";
inline constexpr const char* PROGRAM_WRITE_ERASED = "不烧录: 调试器写入的程序字(0x0000-0x%04X)全为擦除状态(0x3FFF)，没有要烧录的字!";
inline constexpr const char* WRITE_ABANDONED_CLOSED = "调试器连接断开，写命令还差%ld字节没收到，已作废!";
inline constexpr const char* WRITE_ABANDONED_IDLE = "调试器写命令%d秒没有收到数据，还差%ld字节，已作废并断开连接!";
inline constexpr const char* BREAKPOINTS_KEPT = "调试器只改了断点，仿真器保留程序，不再烧录: 设置%zu个，清除%zu个断点";
inline constexpr const char* ACCEPT_PAUSED = "调试器连接太多，系统没有空闲的文件描述符，暂停接受新连接，稍后再试";
inline constexpr const char* UNSENT_CLOSED = "调试器超过%zu字节的应答没有读取，已断开连接!";
// Debuggers connected at once; a connection past them is closed as soon as it is accepted (an
// IDE needs one, a few tools beside it a few more).
inline constexpr size_t MAX_CONNECTIONS = 32;
inline constexpr const char* CONNECTIONS_FULL = "已有%zu个调试器连接，新的连接已拒绝";
inline constexpr const char* PEER_OTHER_USER = "来自%s端口%u的调试器连接属于另一个用户，已拒绝";
inline constexpr const char* PEER_UNKNOWN = "来自%s端口%u的调试器连接无法确认属于本用户，已拒绝";

class DebugServer {
public:
  DebugServer(DebugSockets& sockets, ReplyRequests& replies, logging::LogPane& log, DebugHooks hooks);

  // UI thread: one socket event, in the order they happened. event is 1 read, 2 write, 8 accept,
  // 32 close; error is the event's error code. Returns 0 when the event carried an error.
  int on_socket_event(SocketId socket, int event, int error);

  // UI thread: a reply request (a ReplyValue from a ReplySource): answers the last command
  // according to cmd_hdr and disarms the time-out; a program write is answered only from the
  // download. Returns 1.
  intptr_t on_reply_request(int value, ReplySource source);

  // UI thread: the reply time-out duty of each 100 ms timer tick. When the count-down reaches
  // 1 it calls on_reply_request(0, FROM_EMULATOR) directly (it already runs on the UI thread).
  void on_timer_tick();

  // Receiver thread: decodes one report whose byte 0 is 0xA3 into the caches and, when the
  // reply completes an answer, requests the reply (FROM_EMULATOR, value 0) and waits for it.
  void on_debug_reply(std::span<const uint8_t> report);

  // UI thread: the write still gathering on a connection (nullptr when none), whether a
  // connection is held unread for its unsent answers, and the bytes queued on all connections.
  const WriteGathering* gathering(SocketId socket) const;
  bool reading_paused(SocketId socket) const;
  size_t unsent_bytes() const;

  // UI thread: the breakpoint flags the program download reads, and clearing them (start-up,
  // a new emulation file).
  std::span<const uint8_t, BREAK_TABLE_SIZE> break_table() const { return break_table_; }
  void clear_break_table();
  // Relays a clear for every breakpoint the emulator may still hold.
  void clear_emulator_breakpoints();

  // UI thread, from the download start of a program write: the emulator already holds what
  // the write would burn, so it is answered as kept (ack, relay 0x16) and nothing is burned.
  void answer_program_kept();
  // UI thread, from the download start: the emulator holds the program and only breakpoint
  // marks differ. Relays 0x11 for each of set and 0x12 for each of cleared (in turn with the
  // other connections' commands), then answers the write as kept.
  void answer_breakpoints_changed(const std::vector<uint16_t>& set, const std::vector<uint16_t>& cleared);

  // UI thread: whether connections of other users' programs (and of other machines) are taken
  // too; off, the default, each is closed as soon as it is accepted, with a log line.
  void allow_other_users(bool allow) { other_users_allowed_ = allow; }

  const RelayState& state() const { return s_; }
  size_t connection_count() const { return connections_.size(); }
  const TargetCaches& caches() const { return caches_; }
  std::span<const uint8_t, PROG_SIZE> prog() const { return std::span<const uint8_t, PROG_SIZE>(prog_.data(), PROG_SIZE); }

private:
  // What is known of one debugger connection.
  struct Connection {
    uint64_t serial = 0;        // never reused, unlike socket numbers
    std::string first_bytes;    // held while they may still begin an HTTP request
    bool guard_passed = false;  // its first bytes are not an HTTP request
    bool paused = false;        // left unread while its unsent answers pass UNSENT_PAUSE_BYTES
    bool ran = false;           // sent the last run command: a halt acknowledges it too
    std::optional<WriteGathering> write;
    std::set<uint16_t> breakpoints;  // set by this connection
    AnswerStatus answered;           // how its last answer came about (the answer-status query)
  };
  // Whom an answer goes to: a connection as it was when the command came. Serial 0 is the
  // server itself (breakpoint relays of a program write), which no connection has.
  struct Ticket {
    SocketId socket = 0;
    uint64_t serial = 0;
    bool operator==(const Ticket&) const = default;
  };
  // A command taken whole from a connection.
  struct Command {
    Ticket from;
    std::array<uint8_t, HEADER_SIZE> header{};
    std::optional<WriteGathering> write;  // the data of a write command
  };
  enum class Guard { Http, Undecided, Passed };

  Ticket ticket(SocketId socket);
  Connection& connection(SocketId socket);
  bool live(const Ticket& to) const;
  // Queues the command when it must wait its turn, otherwise carries it out.
  void submit(Command command);
  bool would_relay(const Command& command) const;
  bool busy(const Ticket& from) const;
  size_t queued(uint64_t serial) const;
  void execute(const Command& command);
  // Carries out queued commands until one waits for the emulator.
  void pump();
  void answer_waiting(bool timed_out);
  bool answer_run_side();
  void release_breakpoints(Connection& connection);

  // Whether an accepted connection may stay; one that may not is closed with a log line.
  bool admit(SocketId socket);
  void read_chunk(SocketId socket);
  Guard guard(Connection& connection, const uint8_t* bytes, size_t count);
  // Closes the socket and forgets the connection; a write it was gathering is abandoned.
  void drop_connection(SocketId socket);
  void take_chunk(SocketId socket, const uint8_t* buffer, size_t rlen);
  void dispatch(SocketId socket, const uint8_t* buffer, size_t rlen);
  bool cached_read(const Ticket& from, const Header& h);
  bool run_control(const Ticket& from, const Header& h);
  void set_breakpoint(const Ticket& from, uint16_t address);
  void clear_breakpoint(const Ticket& from, uint16_t address);
  // Relays a command whose answer must wait for the emulator; from then on it is the one waiting.
  void relay_waiting(const Ticket& from, const std::array<uint8_t, HEADER_SIZE>& header, UsbDebug code,
                     uint16_t address = 0, uint16_t length = 0, std::span<const uint8_t> data = {});

  // Write gathering and carrying out.
  void begin_write(SocketId socket, const uint8_t* buffer, size_t rlen);
  void continue_write(SocketId socket, const uint8_t* buffer, size_t rlen);
  void abandon_idle_writes();
  void finish_write(const Ticket& from, const WriteGathering& write);
  void write_program(const Ticket& from, const WriteGathering& write);
  uint8_t prog_at(size_t index) const { return index < prog_.size() ? prog_[index] : 0; }

  void answer_row(const AnswerRow& row, const Ticket& to, const Header& h, bool timed_out);
  void answer_program_write(int value);
  void relay(UsbDebug code, uint16_t address = 0, uint16_t length = 0, std::span<const uint8_t> data = {});
  void invalidate();
  bool* valid_flag(Block block);  // nullptr for constant blocks
  bool is_valid(Block block);
  // Sends only while the ticket's connection is still the one that sent the command.
  void send(const Ticket& to, const uint8_t* bytes, size_t count);
  // Each answer records how it came about for the connection's answer-status query; one left
  // unlabelled records Answered with no command.
  void send_ack(const Ticket& to, AnswerStatus status = {AnswerKind::Answered});
  // A program write's answer: the acknowledgement holding a ReplyValue (0: burned and verified).
  void send_program_status(const Ticket& to, int value);
  // Sends the acknowledgement (when with_ack) and the block together.
  void send_answer(const Ticket& to, bool with_ack, std::span<const uint8_t> block, AnswerStatus status);
  void note(const Ticket& to, AnswerStatus status);
  // The program write (when it still waits) is acknowledged without a burn, and 0x16 relayed so
  // that the emulator keeps its program.
  void answer_kept(std::optional<Ticket> to, AnswerKind kind);
  void answer_extension(const Ticket& to, uint8_t code);
  // The program write that its download answers: the one being started, else the running one
  // (a later call, when none waits, finds nothing).
  std::optional<Ticket> take_download_write();
  std::vector<uint8_t> block_bytes(Block block, uint16_t address, uint16_t length);

  DebugSockets& sockets_;
  ReplyRequests& replies_;
  logging::LogPane& log_;
  DebugHooks hooks_;

  RelayState s_;
  TargetCaches caches_;
  std::array<uint8_t, BREAK_TABLE_SIZE> break_table_{};  // the union of the connections' breakpoints
  std::array<uint16_t, BREAK_TABLE_SIZE> break_holders_{};  // how many connections hold each
  // Where the emulator may stop: every breakpoint relayed or recorded for the next download
  // and not relayed as cleared since (a download that left one out only makes this more).
  std::array<uint8_t, BREAK_TABLE_SIZE> emulator_may_stop_{};
  std::array<uint8_t, PC_REPLY_SIZE> pc_reply_{};
  std::vector<uint8_t> prog_;
  std::array<uint8_t, RECEIVE_BUFFER_SIZE> receive_buffer_{};
  std::map<SocketId, Connection> connections_;
  uint64_t next_serial_ = 1;
  bool other_users_allowed_ = false;
  bool full_said_ = false;  // CONNECTIONS_FULL logged, and no connection taken since

  struct Waiting {
    Ticket to;
    std::array<uint8_t, HEADER_SIZE> header{};
  };
  std::optional<Waiting> waiting_;  // the command whose answer waits for the emulator
  std::deque<Command> queue_;       // commands waiting their turn, in arrival order
  std::vector<Ticket> runs_;        // run commands not yet answered (one per connection)
  std::vector<Ticket> resets_;      // reset commands not yet answered
  std::optional<Ticket> last_run_;  // the connection of the last run: a reset's answer waits as for it
  std::optional<Ticket> starting_write_;  // the program write whose download is being started
  std::optional<Ticket> download_write_;  // the program write that the running download answers
  bool program_kept_ = false;             // the latest program write was answered as kept
  std::atomic<int> reply_code_{-1};       // code of the emulator reply behind the request in flight
};

}  // namespace debug
