// The wiring only real sockets show, on Qt with real TCP: the window's debugger connections
// send without Nagle's delay, and the program flooded past its descriptors keeps some for
// itself and answers afterwards.
// What each command answers, program writes, several and careless debuggers are tested on the
// test event loop (tests/app/debug_port_test.cpp), the relay's own rules in tests/debug.

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/protocol.h"
#include "desktop/qt/socket_events.h"
#include "window_fixture.h"

namespace {

constexpr int ANSWER_WAIT_MS = 10000;

const QByteArray ack(4, '\0');

QByteArray header(uint8_t code) {
  const auto h = debug::encode_header({code, 0, 0, 0});
  return QByteArray(reinterpret_cast<const char*>(h.data()), int(h.size()));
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

// Asks the identify block once the socket has connected, serving the window's events while it
// waits.
QByteArray identify(QTcpSocket& debugger) {
  platform::wait_serving_events([&] { return debugger.state() == QAbstractSocket::ConnectedState; }, ANSWER_WAIT_MS);
  debugger.write(header(1));
  debugger.flush();
  QByteArray answer;
  platform::wait_serving_events(
      [&] {
        answer += debugger.readAll();
        return answer.size() >= 132;
      },
      ANSWER_WAIT_MS);
  return answer;
}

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
TEST_F(WindowTest, DebuggerConnectionsSendWithoutDelay) {
  start();
  QTcpSocket ide;
  ide.connectToHost(QHostAddress::LocalHost, window_->listen_port());
  EXPECT_EQ(identify(ide), ack + target_info());
  const std::vector<int> fds = window_connection_fds(window_->listen_port());
  ASSERT_EQ(fds.size(), 1u);
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(getsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_NE(no_delay, 0);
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

// The vuv program (with `limit` descriptors unless 0), its port, its output and its open
// descriptors.
class VuvProgram {
public:
  explicit VuvProgram(int limit, QStringList options = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", folder_.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(folder_.path());
    options = QStringList{"--no-hid", "--port", "0"} + options;
    if (limit)
      process_.start("prlimit", QStringList{QString("--nofile=%1:%1").arg(limit), VUV_PROGRAM} + options);
    else
      process_.start(VUV_PROGRAM, options);
    if (!process_.waitForStarted(10000)) return;
    const char* says = "vuv: listening for debuggers on port ";
    while (!out_.contains(says) && process_.waitForReadyRead(20000)) out_ += process_.readAllStandardOutput();
    const qsizetype at = out_.indexOf(says);
    if (at >= 0) port_ = uint16_t(out_.mid(at + qsizetype(strlen(says))).split('\n').front().trimmed().toUInt());
  }
  ~VuvProgram() {
    process_.kill();
    process_.waitForFinished(10000);
  }
  uint16_t port() const { return port_; }
  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() == QProcess::Running; }
  QByteArray errors() { return process_.readAllStandardError(); }
  // Its standard output until it holds text (at most 10 s).
  std::string output_with(const std::string& text) {
    QElapsedTimer clock;
    clock.start();
    while (!out_.contains(text.c_str()) && clock.elapsed() < 10000)
      if (process_.waitForReadyRead(200)) out_ += process_.readAllStandardOutput();
    return out_.toStdString();
  }
  size_t open_descriptors() const {
    const std::string fds = "/proc/" + std::to_string(pid()) + "/fd";
    size_t count = 0;
    if (DIR* dir = opendir(fds.c_str())) {
      while (readdir(dir)) ++count;
      closedir(dir);
    }
    return count - 2;  // . and ..
  }

private:
  QTemporaryDir folder_;
  QProcess process_;
  QByteArray out_;
  uint16_t port_ = 0;
};

// Connections to the port, opened one after the other and held until the flood ends.
std::vector<int> flood(uint16_t port, int count) {
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd done{fd, POLLOUT, 0};
    ::poll(&done, 1, 50);  // the listener's queue is short: one at a time
    sockets.push_back(fd);
  }
  return sockets;
}

// The program flooded with more connections than it has descriptors. Qt and GLib end the
// program when a thread they start finds no descriptor free (a drawing thread, now and then):
// the connections never take the descriptors the program keeps for itself, whether the bound
// on debuggers or the descriptor limit comes first. It does not spin meanwhile, and a debugger
// is answered once the flood has gone.
TEST(DescriptorFlood, TheProgramKeepsDescriptorsForItselfAndAnswersAfterwards) {
  const struct {
    int limit, connections;
  } cases[] = {{256, 400}, {64, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    VuvProgram vuv(c.limit);
    ASSERT_NE(vuv.port(), 0) << vuv.errors().toStdString();
    std::vector<int> held = flood(vuv.port(), c.connections);
    EXPECT_LE(vuv.open_descriptors(), size_t(c.limit - platform::DESCRIPTOR_RESERVE / 2))
        << "the connections took the descriptors the program keeps for itself";
    // The last connection is one too many: once the program has closed it, it has dealt with
    // the flood, and from then on it has nothing to do.
    pollfd last{held.back(), POLLIN, 0};
    EXPECT_EQ(::poll(&last, 1, 10000), 1) << "the last connection was neither refused nor answered";
    // A listener that spins on the flood takes a whole core for as long as the flood holds; work
    // the flood left behind (closing, logging) ends, though on a loaded machine or under a
    // sanitizer it may fill a second or more. So: some second of three is nearly idle.
    long least = LONG_MAX;
    for (int second = 0; second < 3 && least >= sysconf(_SC_CLK_TCK) / 4; ++second) {
      const long before = cpu_ticks(vuv.pid());
      ::usleep(1000 * 1000);
      least = std::min(least, cpu_ticks(vuv.pid()) - before);
    }
    EXPECT_LT(least, sysconf(_SC_CLK_TCK) / 4) << "more than a quarter of a core in each of three seconds while the flood holds";
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(vuv.running()) << vuv.errors().toStdString();
    // Until the program has dealt with the flood's end (on a loaded machine that takes a while),
    // a debugger is refused like the flood: closed at once. It connects again, as a user would.
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (answer.size() < 132 && clock.elapsed() < 10000) {
      QTcpSocket debugger;
      debugger.connectToHost(QHostAddress::LocalHost, vuv.port());
      if (!debugger.waitForConnected(1000)) continue;
      debugger.write(header(1));
      answer.clear();
      while (answer.size() < 132 && debugger.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000)
        if (debugger.waitForReadyRead(500)) answer += debugger.readAll();
      if (answer.size() < 132) ::usleep(100 * 1000);
    }
    EXPECT_EQ(answer, ack + target_info());
    EXPECT_TRUE(vuv.running()) << vuv.errors().toStdString();
  }
}

// ---- Who may connect: a second user of the machine ----

// A Unix user made for the test and removed after it; making one needs root and useradd.
class OtherUser {
public:
  OtherUser() {
    if (::geteuid() != 0) {
      skip_ = "making a second user needs root";
      return;
    }
    if (std::system("command -v useradd >/dev/null && command -v userdel >/dev/null") != 0) {
      skip_ = "useradd or userdel is missing";
      return;
    }
    name_ = "vuvpeer" + std::to_string(::getpid());
    if (std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_).c_str()) != 0) {
      skip_ = "useradd could not make " + name_;
      name_.clear();
      return;
    }
    if (const passwd* entry = ::getpwnam(name_.c_str())) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~OtherUser() {
    if (!name_.empty()) std::system(("userdel " + name_ + " 2>/dev/null").c_str());
  }
  const std::string& skip() const { return skip_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

private:
  std::string skip_, name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

enum class Visit { Closed, Answered, NotConnected, Silent, NotThatUser };

// A client running as uid and gid (a child process) connects to 127.0.0.1:port, sends bytes and
// waits at most 5 s: closed without a byte, answered, or silent.
Visit visit_as(uid_t uid, gid_t gid, uint16_t port, const std::string& bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(int(Visit::NotThatUser));
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(int(Visit::NotConnected));
    ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd readable{s, POLLIN, 0};
    if (::poll(&readable, 1, 5000) <= 0) ::_exit(int(Visit::Silent));
    char byte;
    ::_exit(int(::recv(s, &byte, 1, 0) > 0 ? Visit::Answered : Visit::Closed));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? Visit(WEXITSTATUS(status)) : Visit::NotThatUser;
}

std::string dap_frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What a web page can make the browser send to any port without asking (no preflight).
const std::string BROWSER_POST =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}";
const std::string DAP_INITIALIZE =
    dap_frame(R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"vuv"}})");

TEST(OtherUsers, CannotDriveThisUsersVuvUnlessItSaysSoWhileItsEditorsAndToolsStillCan) {
  OtherUser b;
  if (!b.skip().empty()) GTEST_SKIP() << b.skip();
  VuvProgram vuv(0, {"--log-stdout", "--lang", "zh"});
  ASSERT_NE(vuv.port(), 0) << vuv.errors().toStdString();
  const std::string identify = header(1).toStdString();
  EXPECT_EQ(visit_as(b.uid(), b.gid(), vuv.port(), identify), Visit::Closed);
  EXPECT_TRUE(contains(vuv.output_with("属于另一个用户，已拒绝"), "的调试器连接属于另一个用户，已拒绝"));
  EXPECT_EQ(visit_as(::geteuid(), ::getegid(), vuv.port(), BROWSER_POST), Visit::Closed);
  EXPECT_EQ(visit_as(::geteuid(), ::getegid(), vuv.port(), identify), Visit::Answered);
  EXPECT_TRUE(vuv.running());

  // On a machine whose users share the emulator.
  VuvProgram shared(0, {"--log-stdout", "--lang", "zh", "--allow-other-users"});
  ASSERT_NE(shared.port(), 0) << shared.errors().toStdString();
  EXPECT_TRUE(contains(shared.output_with("设置允许其他用户的程序连接调试器端口"), "设置允许其他用户的程序连接调试器端口"));
  EXPECT_EQ(visit_as(b.uid(), b.gid(), shared.port(), identify), Visit::Answered);
}

TEST(OtherUsers, CannotReachThisUsersVuvDapWhichServesItsEditorOnceAndExits) {
  OtherUser b;
  if (!b.skip().empty()) GTEST_SKIP() << b.skip();
  // A free port for vuv-dap, which takes a port number only.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(probe);
  const uint16_t port = ntohs(address.sin_port);

  QProcess dap;
  dap.setReadChannel(QProcess::StandardError);
  dap.start(VUV_DAP_PROGRAM, {"--port", QString::number(port)});
  ASSERT_TRUE(dap.waitForStarted(10000));
  QByteArray errors;
  while (!errors.contains("waiting for an editor") && dap.waitForReadyRead(10000)) errors += dap.readAllStandardError();
  ASSERT_TRUE(errors.contains("waiting for an editor")) << errors.toStdString();

  EXPECT_EQ(visit_as(b.uid(), b.gid(), port, DAP_INITIALIZE), Visit::Closed);
  EXPECT_EQ(visit_as(::geteuid(), ::getegid(), port, BROWSER_POST), Visit::Closed);
  EXPECT_EQ(visit_as(::geteuid(), ::getegid(), port, DAP_INITIALIZE), Visit::Answered);
  // The editor's session was the one served: its end ends the adapter.
  ASSERT_TRUE(dap.waitForFinished(10000)) << "still serving after its editor left";
  EXPECT_EQ(dap.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(dap.exitCode(), 0);
  errors += dap.readAllStandardError();
  EXPECT_TRUE(contains(errors.toStdString(), "refused the connection from 127.0.0.1 port")) << errors.toStdString();
  EXPECT_TRUE(contains(errors.toStdString(), "belongs to another user")) << errors.toStdString();
  EXPECT_TRUE(contains(errors.toStdString(), "not a DAP message")) << errors.toStdString();
}

}  // namespace
