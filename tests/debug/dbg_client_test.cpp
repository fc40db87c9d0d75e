// vuv-dbg: argument parsing, and whole sessions against a scripted loopback server.
#ifdef _WIN32
#include <process.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client.h"
#include "debug/protocol.h"
#include "i18n/i18n.h"

namespace {

using dbgcli::Bytes;
using namespace debug;

// Takes the words as a shell would split them, without the program's name in front: the first word
// is already an option or a command.
dbgcli::ParseResult parse(std::vector<std::string> args) { return dbgcli::parse_args(args); }

// Copies the encoded header into a growable vector, so that a test can append a write's data
// behind it. Fields left out of a braced Header take their defaults.
Bytes header_bytes(Header h) {
  auto bytes = encode_header(h);
  return Bytes(bytes.begin(), bytes.end());
}

// Walks one long command line through the parser. Both option forms occur (a separate word and =),
// and addresses may be hexadecimal or decimal: 291 is 1*256 + 2*16 + 3, the same 0x123 that break
// sets. Data digits keep the order in which they are typed, so 3412 becomes 0x34, 0x12, and the
// comma in 0a,0b adds no byte.
TEST(DbgClientArgs, CommandsBecomeHeadersInOrder) {
  auto result = parse({"--host", "localhost", "--port=8123", "--timeout", "0.5", "identify", "reinit", "break", "0x123",
                       "clear", "291", "read", "sfr", "0x20", "4", "read", "stack", "read", "wreg", "read", "pc", "read",
                       "eeprom", "write", "sfr", "0x20", "0a,0b", "write", "stack", "2", "3412", "write", "eeprom", "0",
                       "ff", "step", "reset", "run", "halt"});
  ASSERT_TRUE(result.ok) << result.error;
  const auto& o = result.options;
  EXPECT_EQ(o.host, "localhost");
  EXPECT_EQ(o.port, 8123);
  EXPECT_DOUBLE_EQ(o.timeout_s, 0.5);
  // What a parsed request must hold: the bytes to send, how many four-byte acknowledgements to
  // await and how many data bytes follow them. A read without a count gets a default, 16 bytes for
  // the stack and 64 for the EEPROM.
  struct Expected {
    Bytes bytes;
    size_t acks;
    size_t block;
  } expected[] = {
      {header_bytes({CMD_IDENTIFY}), 1, 128},
      {header_bytes({CMD_REINIT}), 1, 0},
      {header_bytes({CMD_SET_BREAK, 0, 0x123}), 1, 0},
      {header_bytes({CMD_CLEAR_BREAK, 0, 0x123}), 1, 0},
      {header_bytes({CMD_READ, SPACE_DATA, 0x20, 4}), 1, 4},
      {header_bytes({CMD_READ, SPACE_STACK, 0, 16}), 1, 16},
      {header_bytes({CMD_READ_WREG}), 1, 12},
      {header_bytes({CMD_READ_PC}), 1, 4},
      {header_bytes({CMD_READ, SPACE_EEPROM, 0, 64}), 1, 64},
      {[] { Bytes b = header_bytes({CMD_WRITE, SPACE_DATA, 0x20, 2}); b.push_back(0x0A); b.push_back(0x0B); return b; }(), 1, 0},
      {[] { Bytes b = header_bytes({CMD_WRITE, SPACE_STACK, 2, 2}); b.push_back(0x34); b.push_back(0x12); return b; }(), 1, 0},
      {[] { Bytes b = header_bytes({CMD_WRITE, SPACE_EEPROM, 0, 1}); b.push_back(0xFF); return b; }(), 1, 0},
      {header_bytes({CMD_STEP}), 1, 0},
      {header_bytes({CMD_RESET}), 1, 0},
      {header_bytes({CMD_RUN}), 1, 0},
      {header_bytes({CMD_HALT}), 2, 0},  // the run's acknowledgement comes with it
  };
  // Fatal on a mismatch, because the loop below indexes expected by the number of parsed requests.
  ASSERT_EQ(o.requests.size(), std::size(expected));
  for (size_t i = 0; i < o.requests.size(); ++i) {
    EXPECT_EQ(o.requests[i].bytes, expected[i].bytes) << o.requests[i].label;
    EXPECT_EQ(o.requests[i].acks, expected[i].acks) << o.requests[i].label;
    EXPECT_EQ(o.requests[i].block, expected[i].block) << o.requests[i].label;
  }
  EXPECT_EQ(parse({"halt"}).options.requests[0].acks, 1u) << "no run on this connection";

  // Options anywhere, as the usage line reads: between and after the commands.
  const auto anywhere = parse({"identify", "-q", "--port", "8123", "read", "pc", "--json"});
  ASSERT_TRUE(anywhere.ok) << anywhere.error;
  EXPECT_TRUE(anywhere.options.quiet);
  EXPECT_TRUE(anywhere.options.json);
  EXPECT_EQ(anywhere.options.port, 8123);
  EXPECT_EQ(anywhere.options.requests.size(), 2u);
}

// Covers missing commands and option values, unknown words, and numbers out of range. 0x10000 is
// one past the largest 16-bit address, a read of 0 bytes is refused, and abc has three hex digits,
// which do not make whole bytes. The missing hex file fails here too, since the parser itself
// reads the file.
TEST(DbgClientArgs, MistakesAreUsageErrors) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"--port", "0", "identify"},
      {"--port", "70000", "identify"},
      {"--timeout", "-1", "identify"},
      {"--timeout", "soon", "identify"},
      {"--colour", "identify"},
      {"--host"},
      {"-q"},
      {"identify", "--port"},
      {"jump"},
      {"break"},
      {"break", "0x10000"},
      {"break", "-1"},
      {"read", "sfr", "0x20"},
      {"read", "sfr", "0", "0"},
      {"read", "prog"},
      {"write", "sfr", "0x20", "abc"},
      {"write", "sfr", "0x20", "zz"},
      {"write", "flash", "0", "00"},
      {"write", "prog", "/nonexistent/file.hex"},
      {"identify", "bogus"},
  };
  for (const auto& args : cases) {
    auto result = parse(args);
    EXPECT_FALSE(result.ok) << ::testing::PrintToString(args);
    EXPECT_FALSE(result.error.empty());
  }
  EXPECT_TRUE(parse({"--help"}).help);
}

TEST(DbgClientArgs, ProgramWriteSendsTheFilesProgramMemory) {
  // The process id in the name keeps test programs running at the same time from writing each
  // other's file.
  auto path = std::filesystem::temp_directory_path() / ("vuv-dbg-test-" + std::to_string(::getpid()) + ".hex");
  {
    // The block closes the stream, which flushes the file before the parser opens it. Binary mode
    // keeps Windows from turning the \r\n below into \r\r\n.
    std::ofstream hex(path, std::ios::binary);
    // The first record holds four data bytes at address 0: 34 12 0F 28. Its bytes before the
    // checksum, 04 included, add up to 0x81, and the checksum 0x7F brings the sum to 0x100, whose
    // low byte is zero. The second record ends the file.
    hex << ":0400000034120F287F\r\n:00000001FF\r\n";
  }
  auto result = parse({"write", "prog", path.string()});
  // The request already holds the file's contents, so the file can go before the assertions; a
  // fatal failure below then leaves nothing behind in the temporary directory.
  std::filesystem::remove(path);
  ASSERT_TRUE(result.ok) << result.error;
  const Bytes& bytes = result.options.requests[0].bytes;
  // The full 8192 bytes are sent although the file sets four of them. The check is fatal because
  // the lines below reach into the vector by position.
  ASSERT_EQ(bytes.size(), HEADER_SIZE + 8192);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), header_bytes({CMD_WRITE, SPACE_PROGRAM, 0, 8192}));
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 16), (Bytes{0x34, 0x12, 0x0F, 0x28}));
  // Index 16 is the 12 header bytes plus the file's four, thus the first byte that the file does
  // not set.
  EXPECT_EQ(bytes[16], 0xFF) << "words the file leaves out are sent as loaded";
}

#ifdef _WIN32
using SocketHandle = SOCKET;
void close_socket(SocketHandle s) { ::closesocket(s); }
constexpr int SEND_FLAGS = 0;
// Winsock is started once for the test program and left to its end.
[[maybe_unused]] const bool sockets_started = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using SocketHandle = int;
void close_socket(SocketHandle s) { ::close(s); }
// On POSIX systems, sending to a peer that has hung up raises SIGPIPE, which by default ends the
// whole test program. With this flag the send fails with an error instead.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#endif

// A server on 127.0.0.1 that takes whole requests and answers each from a script. As a VUV
// older than the extension it leaves the extension's queries unanswered; with `extension` it
// answers them as VUV does, the status being the one of the last step answered.
class ScriptedServer {
public:
  // One scripted reply, used up by one request other than a query. An empty answer with close left
  // false is silence: nothing is sent and the connection stays open. The status goes out when the
  // client asks for it and the extension is on.
  struct Step {
    Bytes answer;
    bool close = false;  // close instead of answering
    AnswerStatus status{AnswerKind::Answered};
  };
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if the thread has not yet reached accept. The zeroed address leaves the port at
  // 0, which lets the system pick a free one; getsockname then reads it back.
  explicit ScriptedServer(std::vector<Step> script, bool extension = false)
      : script_(std::move(script)), extension_(extension) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins first, as serve still uses the listener. The join returns once serve has ended, and
  // serve starts by waiting in accept, so a client has to connect before the server is destroyed.
  ~ScriptedServer() {
    thread_.join();
    close_socket(listener_);
  }
  uint16_t port() const { return port_; }
  // serve records a request before it sends the answer, so once the client has that answer, the
  // entry is in the list.
  const std::vector<Bytes>& requests() const { return requests_; }
  // The extension's queries, in order (answered or not).
  const std::vector<uint8_t>& queries() const { return queries_; }

private:
  // Appends count bytes to what into already holds, looping because recv may deliver fewer than
  // asked. Returns false when the peer hangs up or recv fails. For a write, serve calls it twice
  // on the same vector, for the header and then for the data, so the stored request is complete.
  bool read_exact(SocketHandle fd, Bytes& into, size_t count) {
    size_t start = into.size();
    into.resize(start + count);
    for (size_t got = 0; got < count;) {
      const auto n = ::recv(fd, reinterpret_cast<char*>(into.data() + start + got), int(count - got), 0);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  }
  // Serves a single connection, which is why a test needs a new server for each session. The index
  // at moves on with scripted requests and not with the extension's queries, so a script reads the
  // same whether or not the client asks them.
  void serve() {
    const SocketHandle fd = ::accept(listener_, nullptr, nullptr);
    // Comparing with a converted -1 works for both handle types: SOCKET is unsigned, and its
    // invalid value is all bits set.
    if (fd == SocketHandle(-1)) return;
    AnswerStatus last;
    for (size_t at = 0;;) {
      Bytes request;
      if (!read_exact(fd, request, HEADER_SIZE)) break;
      Header h = decode_header(std::span<const uint8_t, HEADER_SIZE>(request.data(), HEADER_SIZE));
      if (h.code == CMD_EXT_CAPABILITIES || h.code == CMD_EXT_ANSWER_STATUS) {
        queries_.push_back(h.code);
        if (!extension_) continue;
        // Four zero bytes are the acknowledgement; the encoded block follows in the same send.
        Bytes answer(4, 0);
        const Bytes block = h.code == CMD_EXT_CAPABILITIES ? encode_capabilities() : encode_answer_status(last);
        answer.insert(answer.end(), block.begin(), block.end());
        ::send(fd, reinterpret_cast<const char*>(answer.data()), int(answer.size()), SEND_FLAGS);
        continue;
      }
      // A request beyond the script is read but neither recorded nor answered.
      if (at == script_.size()) break;
      const Step& step = script_[at++];
      // Kept for the status query that may follow this answer; a later step replaces it.
      last = step.status;
      // Of the scripted commands, a write alone carries data behind its header. In a read, length
      // is the number of bytes wanted, so waiting for that many here would stall the session.
      if (h.code == CMD_WRITE && !read_exact(fd, request, h.length)) break;
      requests_.push_back(request);
      if (step.close) break;
      ::send(fd, reinterpret_cast<const char*>(step.answer.data()), int(step.answer.size()), SEND_FLAGS);
    }
    // Wait for the client to hang up (or to give up waiting) before closing.
    char sink[64];
    // Without this wait, a client that sent more than the script covers would see a closed
    // connection where the test means silence. It is skipped for an empty script and for one whose
    // last step closes. The loop ends when recv returns 0 or an error.
    while (!script_.empty() && !script_.back().close && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    close_socket(fd);
  }

  std::vector<Step> script_;
  bool extension_ = false;
  std::vector<Bytes> requests_;
  std::vector<uint8_t> queries_;
  SocketHandle listener_ = SocketHandle(-1);
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Session {
  int status;
  std::string out;
  std::string err;
};

// Runs the commands against the server and captures both output streams. The added options come
// first, and the 0.3 second limit keeps the cases that wait for a time-out short.
Session run_session(ScriptedServer& server, std::vector<std::string> args) {
  args.insert(args.begin(), {"--port", std::to_string(server.port()), "--timeout", "0.3"});
  auto parsed = dbgcli::parse_args(args);
  // Not an ASSERT, since GoogleTest's fatal assertions work only in functions that return void.
  EXPECT_TRUE(parsed.ok) << parsed.error;
  std::ostringstream out, err;
  int status = dbgcli::run_requests(parsed.options, out, err);
  return {status, out.str(), err.str()};
}

// Puts an acknowledgement of value 0 in front of block. An empty block gives the bare
// acknowledgement.
Bytes ack_then(Bytes block) {
  block.insert(block.begin(), 4, 0);
  return block;
}

TEST(DbgClientSession, AnswersArePrintedDecoded) {
  Bytes info(128, 0);
  std::copy_n("PIC16", 5, info.begin());
  // The two bytes at 46 and 47 are printed as one number, low byte first: C3 02 becomes 0x02c3.
  info[32] = 3, info[36] = 12, info[40] = 200, info[44] = 2, info[46] = 0xC3, info[47] = 0x02;
  Bytes wreg(12, 0);
  wreg[0] = 0x5A;
  Bytes stack(16);
  for (size_t i = 0; i < 16; ++i) stack[i] = uint8_t(0xF0 + i);
  // One step for each of the eight commands, in order. The last holds eight zero bytes, two
  // acknowledgements, because a halt after a run waits for both.
  ScriptedServer server({{ack_then(info)},
                         {ack_then({0x34, 0x12, 0, 0})},
                         {ack_then(wreg)},
                         {ack_then({1, 2, 3})},
                         {ack_then(stack)},
                         {ack_then({})},
                         {ack_then({})},
                         {Bytes(8, 0)}});
  Session s = run_session(server, {"identify", "read", "pc", "read", "wreg", "read", "sfr", "0x1f", "3", "read", "stack",
                                   "write", "sfr", "0x20", "ab", "run", "halt"});
  EXPECT_EQ(s.status, dbgcli::EXIT_OK) << s.err;
  EXPECT_NE(s.out.find("identify: PIC16 3 12 200 2 0x02c3\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("read pc: 0x1234  (34 12 00 00)\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("read wreg: 0x5a  (5a 00 00 00 00 00 00 00 00 00 00 00)\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("read sfr 0x1f 3:\n  001f: 01 02 03\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("read stack:\n  0000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("write sfr 0x20 ab: ok\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("halt: ok (run acknowledged too)\n"), std::string::npos) << s.out;
  ASSERT_EQ(server.requests().size(), 8u);
  // Index 5 is the sixth command, the write; the comparison covers its data byte as well as its
  // header.
  EXPECT_EQ(server.requests()[5], [] { Bytes b = header_bytes({CMD_WRITE, SPACE_DATA, 0x20, 1}); b.push_back(0xAB); return b; }());
}

// A read of the program counter needs eight bytes, four of acknowledgement and four of data. Six
// bytes therefore end in the same time-out as none, while {0, 0, 1, 0} arrives complete but is not
// zero. The identify that follows must print nothing either.
TEST(DbgClientSession, MissingAnswersEndTheCallWithAFailure) {
  struct Case {
    const char* name;
    std::vector<ScriptedServer::Step> script;
    const char* message;
    int status;
  } cases[] = {
      {"silence", {{Bytes{}}}, "no answer within", dbgcli::EXIT_TIMEOUT},
      {"short answer", {{Bytes(6, 0)}}, "no answer within", dbgcli::EXIT_TIMEOUT},
      {"closed", {{Bytes{}, true}}, "connection closed", dbgcli::EXIT_NO_ANSWER},
      {"not an ack", {{Bytes{0, 0, 1, 0, 0x34, 0x12, 0, 0}}}, "acknowledgement", dbgcli::EXIT_NO_ANSWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Session s = run_session(server, {"read", "pc", "identify"});
    EXPECT_EQ(s.status, c.status);
    EXPECT_NE(s.err.find(c.message), std::string::npos) << s.err;
    EXPECT_EQ(s.out, "");
  }
}

// The program write's acknowledgement carries the download's outcome; a failure ends the call
// with its reason and exit 4, before the next command is sent. A value VUV never sends is no
// acknowledgement at all.
TEST(DbgClientSession, FailedBurnIsNotReportedAsDone) {
  // The reasons follow the chosen language; these are the English ones.
  i18n::set_language(i18n::Language::English);
  auto path = std::filesystem::temp_directory_path() / ("vuv-dbg-status-" + std::to_string(::getpid()) + ".hex");
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // the first session parses it.
  std::ofstream(path, std::ios::binary) << ":0400000034120F287F\r\n:00000001FF\r\n";
  // The acknowledgement is one four-byte number, low byte first: {0, 1, 0, 0} is 256. A zero in
  // its first byte is thus not enough to count as success.
  struct Case {
    Bytes ack;
    int status;
    const char* err;
  } cases[] = {
      {{1, 0, 0, 0}, dbgcli::EXIT_FAILED, "without a verified burn (the emulation file did not load"},
      {{2, 0, 0, 0}, dbgcli::EXIT_FAILED, ": failed: the chip failed verification after the burn (answer value 2); see VUV's log\n"},
      {{3, 0, 0, 0}, dbgcli::EXIT_NO_ANSWER, "not begin with the acknowledgement (value 3)"},
      {{0, 1, 0, 0}, dbgcli::EXIT_NO_ANSWER, "not begin with the acknowledgement (value 256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ScriptedServer server({{c.ack}});
    Session s = run_session(server, {"write", "prog", path.string(), "read", "pc"});
    EXPECT_EQ(s.status, c.status);
    EXPECT_NE(s.err.find(c.err), std::string::npos) << s.err;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the program's name and the command.
    EXPECT_EQ(s.err.rfind("vuv-dbg: write prog " + path.string() + ": ", 0), 0u) << s.err;
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(server.requests().size(), 1u) << "nothing is sent after the failure";
  }
  // A status on an answer that never carries one is not taken as the burn's outcome.
  ScriptedServer server({{Bytes{1, 0, 0, 0, 0x34, 0x12, 0, 0}}});
  EXPECT_EQ(run_session(server, {"read", "pc"}).status, dbgcli::EXIT_NO_ANSWER);
  std::filesystem::remove(path);
}

// With a VUV that tells how it answered, an answer after a time-out ends the call with exit 5,
// naming the command, and a program write says whether it burned; a VUV older than the extension
// is asked once and then used as before.
TEST(DbgClientSession, TheAnswersStatusTellsATimeOutAndAProgramKept) {
  auto path = std::filesystem::temp_directory_path() / ("vuv-dbg-kept-" + std::to_string(::getpid()) + ".hex");
  std::ofstream(path, std::ios::binary) << ":0400000034120F287F\r\n:00000001FF\r\n";
  const std::string file = path.string();
  const std::string write = "write prog " + file;
  const AnswerStatus answered{AnswerKind::Answered};
  // In the time-out cases the answer is well formed, an acknowledgement and a block of zeros, so
  // only the step's status tells the client that the data is no real reading. The first of them
  // has no step for read wreg, as the call ends at read pc.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<ScriptedServer::Step> script;
    int status;
    const char* out;  // in stdout (or the whole of it when empty)
    const char* err;  // in stderr (or the whole of it when empty)
  } cases[] = {
      {"pc after a time-out",
       {"step", "read", "pc", "read", "wreg"},
       {{ack_then({}), false, {AnswerKind::Answered, CMD_STEP}}, {ack_then({0, 0, 0, 0}), false, {AnswerKind::TimedOut, CMD_READ_PC}}},
       dbgcli::EXIT_TIMEOUT, "step: ok\n", "vuv-dbg: read pc: timed out: the emulator did not answer VUV in time"},
      {"json after a time-out",
       {"--json", "read", "sfr", "0x20", "4"},
       {{ack_then({0, 0, 0, 0}), false, {AnswerKind::TimedOut, CMD_READ, SPACE_DATA}}},
       dbgcli::EXIT_TIMEOUT, R"("result":"timeout","exit_status":5,"answers":[],"error":"read sfr 0x20 4: timed out)",
       "read sfr 0x20 4: timed out"},
      {"kept", {"write", "prog", file.c_str(), "read", "pc"},
       {{ack_then({}), false, {AnswerKind::Kept, CMD_WRITE}}, {ack_then({1, 0, 0, 0}), false, answered}},
       dbgcli::EXIT_OK, ": kept, not burned (the emulator already holds this program)\nread pc: 0x0001", ""},
      {"only breakpoints", {"write", "prog", file.c_str()}, {{ack_then({}), false, {AnswerKind::BreakpointsOnly, CMD_WRITE}}},
       dbgcli::EXIT_OK, ": kept, not burned (only breakpoints changed", ""},
      {"kept, json", {"--json", "write", "prog", file.c_str()}, {{ack_then({}), false, {AnswerKind::Kept, CMD_WRITE}}},
       dbgcli::EXIT_OK, R"("status":"kept","burned":false}])", ""},
      {"burned", {"write", "prog", file.c_str()}, {{ack_then({}), false, {AnswerKind::Burned, CMD_WRITE}}},
       dbgcli::EXIT_OK, ": ok (burned and verified)\n", ""},
      {"burned, json", {"--json", "write", "prog", file.c_str()}, {{ack_then({}), false, {AnswerKind::Burned, CMD_WRITE}}},
       dbgcli::EXIT_OK, R"("status":"burned","burned":true}])", ""},
      {"breakpoint while running", {"break", "2", "--json"}, {{ack_then({}), false, {AnswerKind::Recorded, CMD_SET_BREAK}}},
       dbgcli::EXIT_OK, R"("command":"break 2","acknowledgements":1,"data":[],"status":"recorded"})", ""},
      {"breakpoint while running, text", {"break", "2"}, {{ack_then({}), false, {AnswerKind::Recorded, CMD_SET_BREAK}}},
       dbgcli::EXIT_OK, ": recorded by VUV, not in the emulator: the target runs; VUV sets it with the next program write\n", ""},
      {"acknowledged without a burn", {"write", "prog", file.c_str(), "read", "pc"}, {{ack_then({}), false, {AnswerKind::NotBurned, CMD_WRITE}}},
       dbgcli::EXIT_FAILED, "", ": failed: VUV acknowledged the write without burning it; see VUV's log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script, true);
    Session s = run_session(server, c.args);
    EXPECT_EQ(s.status, c.status);
    if (*c.out) {
      EXPECT_NE(s.out.find(c.out), std::string::npos) << s.out;
    } else {
      EXPECT_EQ(s.out, "");
    }
    if (*c.err) {
      EXPECT_NE(s.err.find(c.err), std::string::npos) << s.err;
    } else {
      EXPECT_EQ(s.err, "");
    }
    // Checks both directions: the phrase must appear in the case named "burned" and be absent from
    // the others, JSON included. The comparison uses the name, so renaming that case means
    // changing this line too.
    EXPECT_EQ(s.out.find("burned and verified") != std::string::npos, std::string(c.name) == "burned") << s.out;
    // The capability query once, then the status after every answer.
    std::vector<uint8_t> queries = {CMD_EXT_CAPABILITIES};
    // Two recorded requests, for example, must give the capability query followed by two status
    // queries.
    queries.insert(queries.end(), server.requests().size(), CMD_EXT_ANSWER_STATUS);
    EXPECT_EQ(server.queries(), queries);
  }
  // An older VUV: the capability query goes unanswered and nothing more is asked.
  ScriptedServer old({{ack_then({})}});
  Session s = run_session(old, {"write", "prog", file});
  EXPECT_EQ(s.status, dbgcli::EXIT_OK) << s.err;
  // Without a status the client prints a plain ok and makes no statement about a burn.
  EXPECT_EQ(s.out, write + ": ok\n");
  EXPECT_EQ(old.queries(), std::vector<uint8_t>{CMD_EXT_CAPABILITIES});
  std::filesystem::remove(path);
}

}  // namespace
