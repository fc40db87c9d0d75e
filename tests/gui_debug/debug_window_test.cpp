// The debugger listener of the real window, offscreen, driven by real TCP clients: what each
// command answers over the wire, what reaches the emulator (the virtual emulator's trace), the
// program writes and burns, several and careless debuggers. The relay's own rules (caches,
// time-outs, run control, refused requests) are tested at their layer, in tests/debug.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/window_messages.h"
#include "debug/debug_server.h"
#include "debug/protocol.h"
#include "image/image_buffer.h"
#include "window_fixture.h"

namespace {

constexpr int ANSWER_WAIT_MS = 3000;
// Long enough for an answer that is due to come at once, well short of the reply time-out.
constexpr int SILENCE_MS = 300;
constexpr size_t PROGRAM_BYTES = 8192;

const QByteArray ack(4, '\0');

QByteArray header(uint8_t code, uint8_t space = 0, uint16_t address = 0, uint16_t length = 0) {
  const auto h = debug::encode_header({code, space, address, length});
  return QByteArray(reinterpret_cast<const char*>(h.data()), int(h.size()));
}

QByteArray bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(char(v));
  return out;
}

// The identify block as the debugger expects it: the name, then 3, 12 and 200 as 32-bit
// values and 2 and 0x02C3 as 16-bit values, little-endian.
QByteArray target_info() {
  QByteArray info("PIC16");
  info += QByteArray(27, '\0');
  info += QByteArray::fromHex("03000000" "0c000000" "c8000000" "0200" "c302");
  info += QByteArray(80, '\0');
  return info;
}

// One debugger: a QTcpSocket on the test's thread, waiting while the window serves its events.
class Debugger {
public:
  explicit Debugger(uint16_t port) { socket_.connectToHost(QHostAddress::LocalHost, port); }

  bool connected() {
    return platform::wait_serving_events([&] { return socket_.state() == QAbstractSocket::ConnectedState; },
                                         ANSWER_WAIT_MS);
  }
  bool closed_by_peer() {
    return platform::wait_serving_events([&] { return socket_.state() == QAbstractSocket::UnconnectedState; },
                                         ANSWER_WAIT_MS);
  }
  void send(const QByteArray& data) {
    socket_.write(data);
    socket_.flush();
  }
  void disconnect() {
    socket_.disconnectFromHost();
    closed_by_peer();
  }
  // Up to count bytes, waiting at most timeout_ms for them; anything beyond stays for later.
  QByteArray receive(int count, int timeout_ms = ANSWER_WAIT_MS) {
    platform::wait_serving_events(
        [&] {
          inbox_ += socket_.readAll();
          return inbox_.size() >= count;
        },
        timeout_ms);
    QByteArray got = inbox_.left(count);
    inbox_.remove(0, got.size());
    return got;
  }
  QByteArray ask(const QByteArray& request, int count) {
    send(request);
    return receive(count);
  }
  // True when nothing arrives for ms.
  bool silent_for(int ms) {
    platform::wait_serving_events(
        [&] {
          inbox_ += socket_.readAll();
          return !inbox_.isEmpty();
        },
        ms);
    return inbox_.isEmpty();
  }

private:
  QTcpSocket socket_;
  QByteArray inbox_;
};

// An Intel HEX record.
std::string hex_record(uint16_t address, const std::vector<uint8_t>& data, uint8_t type = 0) {
  std::ostringstream out;
  out << ':';
  unsigned sum = unsigned(data.size()) + (address >> 8) + (address & 0xFF) + type;
  char field[16];
  std::snprintf(field, sizeof field, "%02X%04X%02X", unsigned(data.size()), unsigned(address), unsigned(type));
  out << field;
  for (uint8_t b : data) {
    std::snprintf(field, sizeof field, "%02X", unsigned(b));
    out << field;
    sum += b;
  }
  std::snprintf(field, sizeof field, "%02X", unsigned(-sum & 0xFF));
  out << field << '\n';
  return out.str();
}

std::vector<uint8_t> little_endian(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> out;
  for (uint16_t w : words) {
    out.push_back(uint8_t(w));
    out.push_back(uint8_t(w >> 8));
  }
  return out;
}

// A short program burned at 1K position 0 (configuration words 3FFF 20FF 3FFF), so that one
// download fits a blank chip.
std::string emulation_hex() {
  return hex_record(0x0000, little_endian({0x3012, 0x00A0, 0x0AA0, 0x2802})) +
         hex_record(0x4000, little_endian({0x3FFF, 0x20FF, 0x3FFF})) + hex_record(0, {}, 1);
}

// The program memory as the debugger sends it.
QByteArray loaded_program(DIREDAROvo& window) {
  return QByteArray(reinterpret_cast<const char*>(window.file_buffer().bytes.data()), PROGRAM_BYTES);
}
QByteArray erased_program() {
  QByteArray image;
  for (size_t i = 0; i < PROGRAM_BYTES / 2; ++i) image.append("\xFF\x3F", 2);
  return image;
}
QByteArray program_write(const QByteArray& image) { return header(6, 0, 0, uint16_t(image.size())) + image; }

class DebugWindowTest : public WindowTest {
protected:
  // The window with the in-process virtual emulator connected; scenario is the scenario
  // file's text (none when empty).
  void start_with_emulator(const std::string& scenario = {}) {
    StartOptions options;
    options.virtual_emulator = true;
    options.emu_trace = spath("emu.jsonl");
    if (!scenario.empty()) {
      std::ofstream(path("scenario.ini").toStdString()) << scenario;
      options.scenario = spath("scenario.ini");
    }
    start(options);
    ASSERT_TRUE(window_->link_state().link_active.load()) << log();
  }

  // The bytes of every USBIO_QEN_WRITE the emulator received, in order, as lower-case hex.
  std::vector<std::string> usb_writes() const {
    std::vector<std::string> writes;
    std::ifstream in(path("emu.jsonl").toStdString());
    const std::string op = "\"op\":\"QEN_WRITE\"", field = "\"bytes\":\"";
    for (std::string line; std::getline(in, line);) {
      if (line.find(op) == std::string::npos) continue;
      const size_t at = line.find(field);
      if (at == std::string::npos) continue;
      const size_t from = at + field.size();
      writes.push_back(line.substr(from, line.find('"', from) - from));
    }
    return writes;
  }
  // The USB debug command codes sent so far, in order.
  std::vector<std::string> usb_codes() const {
    std::vector<std::string> codes;
    for (const std::string& w : usb_writes()) codes.push_back(w.substr(0, 2));
    return codes;
  }
  long usb_count(const std::string& code) const {
    const auto codes = usb_codes();
    return std::count(codes.begin(), codes.end(), code);
  }

  Debugger& connect_debugger() {
    debuggers_.push_back(std::make_unique<Debugger>(window_->listen_port()));
    EXPECT_TRUE(debuggers_.back()->connected());
    return *debuggers_.back();
  }

  // Loads the emulation file as the configuration tab does.
  void load_emulation_file() {
    std::ofstream(path("prog.hex").toStdString(), std::ios::binary) << emulation_hex();
    window_->choose_file(spath("prog.hex"));
    ASSERT_EQ(window_->send_load(), 0) << log();
  }

  std::vector<std::unique_ptr<Debugger>> debuggers_;
};

// The window's end of each debugger connection: the sockets of this process bound to the
// listener's port that have a peer.
std::vector<int> window_connection_fds(uint16_t port) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0)
      fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

// Most answers are two sends (the acknowledgement, then its block) and halt sends two
// acknowledgements: with Nagle's algorithm on the window's side, the second waits for the
// debugger's delayed acknowledgement of the first, some 40 ms on Linux, at every read.
TEST_F(DebugWindowTest, DebuggerConnectionsSendWithoutDelay) {
  start();
  Debugger& ide = connect_debugger();
  EXPECT_EQ(ide.ask(header(1), 132).size(), 132);
  const std::vector<int> fds = window_connection_fds(window_->listen_port());
  ASSERT_EQ(fds.size(), 1u);
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(getsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_NE(no_delay, 0);
}

TEST_F(DebugWindowTest, AnswersHaveTheirDocumentedSizesAndContents) {
  start_with_emulator();
  Debugger& ide = connect_debugger();
  EXPECT_EQ(ide.ask(header(1), 132), ack + target_info());
  EXPECT_EQ(ide.ask(header(7, 2), 68), ack + QByteArray(63, '\xFF') + QByteArray(1, '\0'));
  // WREG and the program counter come from the target (no time-out): the counter after two
  // steps over erased words.
  const QByteArray wreg = ide.ask(header(8), 16);
  ASSERT_EQ(wreg.size(), 16);
  EXPECT_EQ(wreg.left(4), ack);
  EXPECT_EQ(wreg.mid(5), QByteArray(11, '\0'));
  EXPECT_EQ(ide.ask(header(4), 4), ack);
  EXPECT_EQ(ide.ask(header(4), 4), ack);
  EXPECT_EQ(ide.ask(header(13), 8), ack + bytes({0x02, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(ide.silent_for(SILENCE_MS));
  EXPECT_EQ(usb_codes(), (std::vector<std::string>{"0c", "13", "13", "0d"}));
  EXPECT_EQ(log().find("timerout"), std::string::npos) << log();
}

enum class Image { Loaded, Erased, Changed };

struct ProgramWriteCase {
  const char* name;
  Image image;
  const char* scenario;
  bool file_removed;      // the emulation file is gone when the download would reload it
  bool other_left_first;  // another debugger connected and left without running the target
  bool downloads;         // 0x18 0x19 0x1A before the acknowledgement, not 0x16
  const char* box;        // the message box shown, if any
};

class ProgramWriteTest : public DebugWindowTest, public ::testing::WithParamInterface<ProgramWriteCase> {};

TEST_P(ProgramWriteTest, IsAcknowledgedAfterWhatItNeeds) {
  const ProgramWriteCase& c = GetParam();
  start_with_emulator(c.scenario);
  QStringList boxes;
  window_->message_box = [&](const std::string& text) { boxes << QString::fromStdString(text); };
  load_emulation_file();
  QByteArray image = c.image == Image::Erased ? erased_program() : loaded_program(*window_);
  if (c.image == Image::Changed) image[2] = char(image[2] ^ 0x01);
  if (c.file_removed) {
    ASSERT_TRUE(QFile::remove(path("prog.hex")));
  }

  Debugger& ide = connect_debugger();
  if (c.other_left_first) {
    connect_debugger().disconnect();
    // Until the window has handled that close, an answer would go to the closed connection.
    ASSERT_TRUE(platform::wait_serving_events(
        [&] { return std::all_of(window_->file_buffer().bytes.begin(), window_->file_buffer().bytes.end(), [](uint8_t b) { return b == 0; }); },
        ANSWER_WAIT_MS));
  }
  // Caches a WREG read, which a download must forget.
  EXPECT_EQ(ide.ask(header(8), 16).size(), 16);
  // The acknowledgement carries the download's outcome: 2 failed verification, 1 no download
  // (a changed image is never burned: the file is not the written program, or cannot load).
  const QByteArray outcome = c.box ? QByteArray::fromHex("02000000")
                             : c.image == Image::Changed ? QByteArray::fromHex("01000000")
                                                         : ack;
  EXPECT_EQ(ide.ask(program_write(image), 4), outcome) << log();
  EXPECT_TRUE(ide.silent_for(SILENCE_MS));

  const auto codes = usb_codes();
  const bool kept = std::find(codes.begin(), codes.end(), "16") != codes.end();
  // A changed image is never kept: the file is downloaded only when it is that image.
  const bool expect_kept = !c.downloads && c.image != Image::Changed;
  EXPECT_EQ(kept, expect_kept);
  for (const char* code : {"18", "19", "1a"}) {
    EXPECT_EQ(std::find(codes.begin(), codes.end(), code) != codes.end(), c.downloads) << code;
  }
  EXPECT_EQ(boxes, c.box ? QStringList{QString::fromUtf8(c.box)} : QStringList{});
  EXPECT_EQ(ide.ask(header(8), 16).size(), 16);
  EXPECT_EQ(usb_count("0c"), expect_kept ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramWriteTest,
    ::testing::Values(
        // Loading the file does not put it into the chip: the write downloads it.
        ProgramWriteCase{"EqualToTheLoadedFileNeverDownloaded", Image::Loaded, "", false, false, true, nullptr},
        ProgramWriteCase{"Erased", Image::Erased, "", false, false, false, nullptr},
        // The file is not the written program: nothing is burned.
        ProgramWriteCase{"DifferentFromTheFile", Image::Changed, "", false, false, false, nullptr},
        ProgramWriteCase{"DownloadedAndVerificationFails", Image::Loaded, "[faults]\ninfo = 47\n", false, false, true,
                         "仿真器文件下载校验失败！"},
        ProgramWriteCase{"DifferentAndTheFileCannotLoad", Image::Changed, "", true, false, false, nullptr},
        ProgramWriteCase{"EqualAfterADebuggerLeftWithoutRunning", Image::Loaded, "", false, true, true, nullptr}),
    [](const ::testing::TestParamInfo<ProgramWriteCase>& info) { return std::string(info.param.name); });

TEST_F(DebugWindowTest, ProgramImageInSeveralChunksIsGatheredWhole) {
  start_with_emulator();
  load_emulation_file();
  Debugger& ide = connect_debugger();
  const QByteArray image = loaded_program(*window_);
  ide.send(header(6, 0, 0, PROGRAM_BYTES));
  for (int at = 0; at < image.size(); at += 1000) {
    EXPECT_TRUE(ide.silent_for(30));
    ide.send(image.mid(at, 1000));
  }
  EXPECT_EQ(ide.receive(4), ack);
  // Carried out once, when whole: the loaded file, which the chip has not received, goes out.
  EXPECT_EQ(usb_count("18"), 1);
  EXPECT_FALSE(window_->debug_server()->gathering(window_->debug_server()->state().cur_sock.value()));
}

// ---- Hostile and careless debuggers ----

// A debugger on a plain non-blocking socket that sends and reads only when told (a QTcpSocket
// would read everything into its own buffer while events are served).
class RawDebugger {
public:
  explicit RawDebugger(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1, small = 4096;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // little room for unread answers
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~RawDebugger() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends one command as its own segment and lets the window take it as its own chunk.
  bool send(const QByteArray& command) {
    if (::send(fd_, command.constData(), size_t(command.size()), MSG_NOSIGNAL) != command.size()) return false;
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return true;
  }
  // Reads until count bytes have come or timeout_ms has passed.
  QByteArray receive(size_t count, int timeout_ms) {
    QByteArray got;
    char buffer[65536];
    platform::wait_serving_events(
        [&] {
          for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, int(n));
          return size_t(got.size()) >= count;
        },
        timeout_ms);
    return got;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
};

// ---- Several debuggers at once ----

struct Exchange {
  QByteArray request;
  QByteArray answer;  // exact; empty: only its size and acknowledgement are known
  int size;
};

// One round of every command kind for debugger i, whose register 0x20+i and breakpoint 0x1000+i
// are its own: the register read after its step reads back the value it wrote.
std::vector<Exchange> round_of(int i, int round) {
  const uint8_t value = uint8_t(round * 16 + i + 1);
  const uint16_t reg = uint16_t(0x20 + i), brk = uint16_t(0x1000 + i);
  return {
      {header(1), ack + target_info(), 132},
      {header(6, 1, reg, 1) + bytes({value}), ack, 4},
      {header(4), ack, 4},
      {header(7, 1, reg, 1), ack + bytes({value}), 5},
      {header(8), {}, 16},
      {header(13), {}, 8},
      {header(7, 3), {}, 20},
      {header(7, 2), ack + QByteArray(63, '\xFF') + QByteArray(1, '\0'), 68},
      {header(10, 0, brk), ack, 4},
      {header(11, 0, brk), ack, 4},
      {header(6, 3, 0, 2) + bytes({0x12, 0x34}), ack, 4},
      {header(5), ack, 4},  // never ran: the halt's own acknowledgement alone
      {header(6, 2, 0, 2) + bytes({1, 2}), ack, 4},
  };
}

class SeveralDebuggersTest : public DebugWindowTest, public ::testing::WithParamInterface<int> {};

// Each sends its next command without waiting for the others' answers: every answer is its own
// command's (size and content), none is lost and none comes twice.
TEST_P(SeveralDebuggersTest, EachGetsItsOwnAnswersOnce) {
  start_with_emulator();
  const int count = GetParam();
  std::vector<std::unique_ptr<RawDebugger>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<RawDebugger>(window_->listen_port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<std::vector<Exchange>> plans;
    for (int i = 0; i < count; ++i) plans.push_back(round_of(i, round));
    for (size_t step = 0; step < plans[0].size(); ++step) {
      for (int i = 0; i < count; ++i) ASSERT_TRUE(clients[i]->send(plans[i][step].request));
      for (int i = 0; i < count; ++i) {
        const Exchange& e = plans[i][step];
        const QByteArray got = clients[i]->receive(size_t(e.size), ANSWER_WAIT_MS);
        SCOPED_TRACE(testing::Message() << "round " << round << " step " << step << " debugger " << i);
        ASSERT_EQ(got.size(), e.size) << log();
        EXPECT_EQ(got.left(4), ack);
        if (!e.answer.isEmpty()) {
          EXPECT_EQ(got, e.answer);
        }
        if (e.size == 8) {
          EXPECT_EQ(got.mid(6), QByteArray(2, 0));  // the counter, then two zero bytes
        }
      }
    }
  }
  // A run answered by the halt of the same debugger while the others read and write.
  ASSERT_TRUE(clients[0]->send(header(3)));
  for (int i = 1; i < count; ++i) {
    ASSERT_TRUE(clients[i]->send(header(6, 1, uint16_t(0x20 + i), 1) + bytes({0x77})));
    EXPECT_EQ(clients[i]->receive(4, ANSWER_WAIT_MS), ack) << i;
    ASSERT_TRUE(clients[i]->send(header(1)));
    EXPECT_EQ(clients[i]->receive(132, ANSWER_WAIT_MS), ack + target_info()) << i;
  }
  ASSERT_TRUE(clients[0]->send(header(5)));
  EXPECT_EQ(clients[0]->receive(8, ANSWER_WAIT_MS), ack + ack);
  for (int i = 0; i < count; ++i) EXPECT_TRUE(clients[i]->receive(1, SILENCE_MS).isEmpty()) << "answered twice: " << i;
  EXPECT_EQ(log().find("timerout"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(Counts, SeveralDebuggersTest, ::testing::Values(2, 4));

// A program write's outcome reaches its writer, whatever another debugger sends during the burn.
TEST_F(DebugWindowTest, ProgramWriteOutcomeReachesItsWriter) {
  start_with_emulator();
  load_emulation_file();
  RawDebugger writer(window_->listen_port()), other(window_->listen_port());
  ASSERT_TRUE(writer.connected() && other.connected());
  ASSERT_TRUE(writer.send(program_write(loaded_program(*window_))));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(other.send(header(8)));
    EXPECT_EQ(other.receive(16, ANSWER_WAIT_MS).size(), 16) << i;
  }
  EXPECT_EQ(writer.receive(4, 10000), ack) << log();
  EXPECT_TRUE(writer.receive(1, SILENCE_MS).isEmpty());
  EXPECT_TRUE(other.receive(1, 0).isEmpty());
  EXPECT_EQ(usb_count("18"), 1);
}

// A burn started at the window after a debugger's program write reports its verification
// status too: the debugger, whose write was answered, gets nothing more, whether its last
// command was that write or a read after it.
class BurnAtTheWindow : public DebugWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BurnAtTheWindow, AnswersNoDebugger) {
  const bool read_after_write = GetParam();
  start_with_emulator();
  // The debugger's program goes into 4K position 0, the window's file into position 1.
  const std::string program = hex_record(0x0000, little_endian({0x3012, 0x00A0, 0x0AA0, 0x2802}));
  std::ofstream(path("prog.hex").toStdString(), std::ios::binary)
      << program + hex_record(0x4000, little_endian({0x3FFF, 0x3BFF, 0x3FFF})) + hex_record(0, {}, 1);
  std::ofstream(path("other.hex").toStdString(), std::ios::binary)
      << program + hex_record(0x4000, little_endian({0x3FFF, 0x3BFF, 0x3EFF})) + hex_record(0, {}, 1);
  window_->choose_file(spath("prog.hex"));
  ASSERT_EQ(window_->send_load(), 0) << log();
  window_->confirm = [](const std::string&) { return true; };
  Debugger& ide = connect_debugger();
  ASSERT_EQ(ide.ask(program_write(loaded_program(*window_)), 4), ack) << log();
  // The acknowledgement comes with the verification, before the transfer has ended.
  ASSERT_TRUE(platform::wait_serving_events([&] { return !window_->transfers().busy(); }, 20000)) << log();
  if (read_after_write) {
    ASSERT_EQ(ide.ask(header(8), 16).size(), 16) << log();
  }
  window_->choose_file(spath("other.hex"));
  window_->window().send(app::MSG_START_DOWNLOAD);
  ASSERT_TRUE(platform::wait_serving_events([&] { return usb_count("18") == 2; }, 20000)) << log();
  ASSERT_TRUE(platform::wait_serving_events([&] { return !window_->transfers().busy(); }, 20000)) << log();
  EXPECT_TRUE(ide.silent_for(SILENCE_MS));
  const std::string text = log();
  const size_t first = text.find("烧录完成");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("烧录完成", first + 1), std::string::npos) << "the window's burn verified\n" << text;
}

INSTANTIATE_TEST_SUITE_P(LastCommands, BurnAtTheWindow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AReadAfterTheWrite" : "TheProgramWrite"; });

// Setting a breakpoint and writing the same program again relays the breakpoint and burns
// nothing; another debugger coming and going leaves it in place, and the run stops there.
TEST_F(DebugWindowTest, BreakpointChangeIsRelayedNotBurned) {
  start_with_emulator();
  load_emulation_file();
  Debugger& ide = connect_debugger();
  const QByteArray image = loaded_program(*window_);
  ASSERT_EQ(ide.ask(program_write(image), 4), ack) << log();
  // The acknowledgement comes with the verification, before the transfer has ended.
  ASSERT_TRUE(platform::wait_serving_events([&] { return !window_->transfers().busy(); }, 20000)) << log();
  ASSERT_EQ(usb_count("18"), 1);
  EXPECT_EQ(ide.ask(header(10, 0, 3), 4), ack);
  connect_debugger().disconnect();
  EXPECT_EQ(window_->debug_server()->break_table()[3], 1);
  EXPECT_EQ(ide.ask(program_write(image), 4), ack) << log();
  EXPECT_TRUE(ide.silent_for(SILENCE_MS));
  EXPECT_EQ(usb_count("18"), 1) << "burned again";
  EXPECT_EQ(usb_count("11"), 2);
  EXPECT_EQ(ide.ask(header(14), 4), ack);  // reset: the target runs from 0
  EXPECT_EQ(ide.ask(header(5), 4), ack);
  EXPECT_EQ(ide.ask(header(3), 4), ack) << "the run stops at the breakpoint";
  EXPECT_EQ(ide.ask(header(13), 8), ack + bytes({0x03, 0x00, 0x00, 0x00}));
}

// A debugger that sends large data-memory reads one by one and never reads the answers: each
// answer is one register file, and once the answers waiting pass the bound the window stops
// reading the debugger (the system then stops it sending) until they have gone.
TEST_F(DebugWindowTest, DebuggerThatNeverReadsIsHeldWithBoundedAnswers) {
  start_with_emulator();
  Debugger& ide = connect_debugger();
  constexpr int ANSWER = 4 + 512;
  EXPECT_EQ(ide.ask(header(7, 1, 0, 0xFFFF), ANSWER + 1).size(), ANSWER) << "one register file, not 64 KiB";

  RawDebugger flood(window_->listen_port());
  ASSERT_TRUE(flood.connected());
  debug::DebugServer& server = *window_->debug_server();
  // Far more answers than the system holds: sending stops at the first that is not read.
  int sent = 0;
  while (sent < 20000 && !server.reading_paused(server.state().cur_sock.value()) && flood.send(header(7, 1, 0, 0xFFFF))) ++sent;
  const int answered = sent - 1;
  for (int i = 0; i < 100 && flood.send(header(7, 1, 0, 0xFFFF)); ++i) ++sent;
  EXPECT_LE(server.unsent_bytes(), debug::UNSENT_PAUSE_BYTES + ANSWER);
  EXPECT_TRUE(server.reading_paused(server.state().cur_sock.value()));

  // Once the debugger reads, what it sent meanwhile is read (as the chunks it now forms) and
  // answered whole; the connection stays.
  QByteArray answers = flood.receive(size_t(answered) * ANSWER, 10000);
  answers += flood.receive(size_t(sent - answered) * ANSWER, SILENCE_MS);
  EXPECT_GT(answers.size(), answered * ANSWER);
  EXPECT_EQ(answers.size() % ANSWER, 0);
  for (int at = 0; at < answers.size(); at += ANSWER) ASSERT_EQ(answers.mid(at, 4), ack) << at;
  ASSERT_TRUE(flood.send(header(1)));
  EXPECT_EQ(flood.receive(132, ANSWER_WAIT_MS), ack + target_info());
  EXPECT_EQ(log().find("已断开连接"), std::string::npos) << log();
}

// A debugger that dies half-way through a program write: the next debuggers are answered as
// usual and nothing is downloaded.
TEST_F(DebugWindowTest, HalfFinishedProgramWriteOfADeadDebuggerIsAbandoned) {
  start_with_emulator();
  load_emulation_file();
  QByteArray image = loaded_program(*window_);
  image[2] = char(image[2] ^ 0x01);
  {
    Debugger& dying = connect_debugger();
    dying.send(program_write(image).left(3000));
    EXPECT_TRUE(dying.silent_for(100));
    dying.disconnect();
  }
  Debugger& ide = connect_debugger();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ide.ask(header(1), 132), ack + target_info()) << i;
  ide.send(image.mid(3000 - 12));  // what the dead debugger still owed
  EXPECT_TRUE(ide.silent_for(SILENCE_MS));
  EXPECT_TRUE(usb_codes().empty());
  EXPECT_NE(log().find("调试器连接断开，写命令还差5204字节没收到，已作废!"), std::string::npos) << log();
}

// Program writes other than the IDE's whole image from address 0 are answered and burn nothing.
TEST_F(DebugWindowTest, ProgramWriteNotInTheIdesFormIsRefused) {
  start_with_emulator();
  load_emulation_file();
  Debugger& ide = connect_debugger();
  const QByteArray image = loaded_program(*window_);
  const struct {
    QByteArray request;
    const char* log_line;
  } cases[] = {
      {header(6, 0, 0, 16) + QByteArray(16, '\x5A'), "调试器写程序的地址0、长度16不是从地址0开始的8192字节，不下载!"},
      {header(6, 0, 2, 8192) + image, "调试器写程序的地址2、长度8192不是从地址0开始的8192字节，不下载!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ide.ask(c.request, 4), bytes({1, 0, 0, 0})) << "the status of a download that did not happen";
    EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
  }
  EXPECT_TRUE(ide.silent_for(SILENCE_MS));
  EXPECT_TRUE(usb_codes().empty());
}

// A request line split into two segments is still refused, with the program write in its body.
TEST_F(DebugWindowTest, HttpRequestInTwoSegmentsIsClosed) {
  start_with_emulator();
  load_emulation_file();
  QByteArray image = loaded_program(*window_);
  image[2] = char(image[2] ^ 0x01);
  Debugger& browser = connect_debugger();
  browser.send("GE");
  EXPECT_TRUE(browser.silent_for(100));
  browser.send("T / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n" + program_write(image));
  EXPECT_TRUE(browser.closed_by_peer());
  platform::wait_serving_events([] { return false; }, SILENCE_MS);
  EXPECT_TRUE(usb_codes().empty());
}

// ---- A flood of connections to the descriptor limit ----

// The CPU time a process has used, in clock ticks (user and system).
long cpu_ticks(qint64 pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// The program with 256 descriptors, 400 connections at once: it does not spin while it cannot
// accept, and a debugger connects once the flood has closed.
TEST(DescriptorFlood, ListenerBacksOffAndAcceptsAgain) {
  QTemporaryDir folder;
  QProcess vuv;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", folder.path());
  env.insert("QT_QPA_PLATFORM", "offscreen");
  vuv.setProcessEnvironment(env);
  vuv.setWorkingDirectory(folder.path());
  vuv.start("prlimit", {"--nofile=256:256", VUV_PROGRAM, "--no-hid", "--port", "0"});
  ASSERT_TRUE(vuv.waitForStarted(10000));
  const char* says = "vuv: listening for debuggers on port ";
  QByteArray out;
  while (!out.contains('\n') && vuv.waitForReadyRead(20000)) out += vuv.readAllStandardOutput();
  ASSERT_TRUE(out.startsWith(says)) << out.toStdString();
  const uint16_t port = uint16_t(out.mid(int(strlen(says))).trimmed().toUInt());

  std::vector<int> flood;
  for (int i = 0; i < 400; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd done{fd, POLLOUT, 0};
    ::poll(&done, 1, 50);  // the listener's queue is short: one at a time
    flood.push_back(fd);
  }
  const std::string fds = "/proc/" + std::to_string(vuv.processId()) + "/fd";
  auto open_descriptors = [&] {
    size_t count = 0;
    if (DIR* dir = opendir(fds.c_str())) {
      while (readdir(dir)) ++count;
      closedir(dir);
    }
    return count - 2;  // . and ..
  };
  ASSERT_GE(open_descriptors(), 250u) << "the flood did not reach the limit";
  ::usleep(300 * 1000);
  const long before = cpu_ticks(vuv.processId());
  ::usleep(2000 * 1000);
  const long used = cpu_ticks(vuv.processId()) - before;
  const long per_second = sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, per_second / 2) << "more than a quarter of a core while the descriptors are gone";
  for (int fd : flood) ::close(fd);

  QTcpSocket debugger;
  debugger.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(debugger.waitForConnected(10000));
  debugger.write(header(1));
  QByteArray answer;
  QElapsedTimer clock;
  clock.start();
  while (answer.size() < 132 && clock.elapsed() < 10000)
    if (debugger.waitForReadyRead(500)) answer += debugger.readAll();
  EXPECT_EQ(answer, ack + target_info());
  vuv.kill();
  vuv.waitForFinished(10000);
}

}  // namespace
