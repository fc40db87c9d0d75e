/*
 * Checks the Qt sockets over real loopback connections. The first test makes listen() fail in
 * three ways and compares the reported reasons. The second connects a QTcpSocket client and serves
 * the loop until the expected events have arrived, then reads the data and posts a call.
 */
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "desktop/qt/qt_event_loop.h"

namespace {
using namespace platform;

TEST(QtTcpSocketsTest, ListenFailuresAreToldApart) {
  QtEventLoop loop;
  // Port 0 lets the system pick a free port. This server then holds it for the whole test, so the
  // first case is sure to find its address in use.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  struct Case {
    const char* address;
    uint16_t port;
    ListenError error;
  } cases[] = {
      {"127.0.0.1", taken.serverPort(), ListenError::AddressInUse},
      {"not an address", 0, ListenError::InvalidAddress},
      {"192.0.2.1", 0, ListenError::AddressNotAvailable},  // a documentation address no host holds
  };
  for (const Case& c : cases) {
    auto sockets = loop.create_sockets([](SocketId, int, int) {});
    EXPECT_FALSE(sockets->listen(c.address, c.port, 5)) << c.address;
    EXPECT_EQ(sockets->listen_error(), c.error) << c.address;
    EXPECT_FALSE(sockets->listen_error_text().empty()) << c.address;
  }
}

TEST(QtTcpSocketsTest, EventsReachTheHandlerInOrderOnTheLoop) {
  QtEventLoop loop;
  std::vector<std::pair<int, int>> events;  // (event, error)
  std::unique_ptr<TcpSockets> sockets;
  SocketId connection = 0;
  sockets = loop.create_sockets([&](SocketId socket, int event, int error) {
    events.emplace_back(event, error);
    // The handler accepts from inside the accept event. It captures sockets by reference because
    // the variable is assigned only when create_sockets returns, before the loop delivers an
    // event.
    if (event == FD_ACCEPT) connection = sockets->accept(socket);
  });
  ASSERT_TRUE(sockets->listen("127.0.0.1", 0, 5));
  EXPECT_EQ(sockets->listen_error(), ListenError::None);

  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, sockets->listen_port());
  // Accepting yields a write event as well, so the test waits for two events before it sends. That
  // keeps the read event third in the order compared below.
  ASSERT_TRUE(loop.wait_serving_events([&] { return events.size() >= 2; }, 5000));
  client.write("abc", 3);
  client.flush();
  ASSERT_TRUE(loop.wait_serving_events([&] { return events.size() >= 3; }, 5000));
  EXPECT_EQ(events, (std::vector<std::pair<int, int>>{{FD_ACCEPT, 0}, {FD_WRITE, 0}, {FD_READ, 0}}));
  uint8_t buffer[8];
  EXPECT_EQ(sockets->receive(connection, buffer, sizeof buffer), 3);

  bool posted = false;
  loop.post([&] { posted = true; });
  EXPECT_FALSE(posted) << "queued, not run at once";
  EXPECT_TRUE(loop.wait_serving_events([&] { return posted; }, 5000));
}

}  // namespace
