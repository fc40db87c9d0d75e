// The wiring only real sockets show, on Qt with real TCP: the window's debugger connections
// send without Nagle's delay, and the program out of descriptors backs off and accepts again.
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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/protocol.h"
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
