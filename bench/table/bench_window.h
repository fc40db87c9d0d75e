#pragma once
// The main window as the benchmarks start it: offscreen on Qt widgets, a program folder of its own, a free
// debugger port, no hidraw, and an in-process virtual emulator.

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "app/main_window.h"
#include "window_host.h"

namespace bench {

inline StartOptions window_options(const QTemporaryDir& dir) {
  StartOptions options;
  options.program_dir = dir.path().toStdString();
  options.port = 0;
  options.with_hid = false;
  options.socket_dir = dir.filePath("sockets").toStdString();
  options.virtual_emulator = true;  // default scenario: blank 8K chip, reports at once
  return options;
}

// Puts every thread of this process, and of the processes it starts later, on one processor: a
// wake-up across processors of a virtual machine costs tens of microseconds and would swamp
// round trips of tens of microseconds. Also runs Qt offscreen unless told otherwise.
inline void one_processor_offscreen() {
  cpu_set_t one_cpu;
  CPU_ZERO(&one_cpu);
  CPU_SET(0, &one_cpu);
  sched_setaffinity(0, sizeof one_cpu, &one_cpu);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Whether the window listens and has its emulator; says why not on stderr.
inline bool window_ready(DIREDAROvo& window) {
  if (window.listening() && window.link_state().link_active) return true;
  std::fprintf(stderr, "the window has no listener or no emulator:\n%s\n", window.log_pane().text().c_str());
  return false;
}

// A blocking loopback connection to port, without Nagle's delay; receive_buffer, when not 0, is
// set before connecting. Ends the program when it cannot connect.
inline int connect_loopback(uint16_t port, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace bench
