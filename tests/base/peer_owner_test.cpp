// Who owns a TCP peer: Linux's socket tables read as the kernel writes them (also under Wine,
// whose own table names no process), and a real loopback connection of this process, which must
// come out as this user's on every system.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/peer_owner.h"

namespace {

using platform::Endpoint;
using platform::PeerOwner;

// Rows as /proc/net/tcp and tcp6 print them on a little-endian machine: 127.0.0.1:40000 ->
// 127.0.0.1:8000 owned by 1001, its other end owned by 1000, a listener, a socket its program
// closed (inode 0, listed as root's), and ::1:40001 -> ::1:8000 owned by 1002.
constexpr const char* TABLE =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1111 1 0\n"
    "   1: 0100007F:9C40 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1001        0 2222 1 0\n"
    "   2: 0100007F:1F40 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3333 1 0\n"
    "   3: 0100007F:9C41 0100007F:1F40 05 00000000:00000000 00:00000000 00000000     0        0 0\n"
    "   4: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:1F40 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 4444 1 0\n";

TEST(PeerOwnerTable, FindsTheRowSeenFromThePeersSide) {
  const struct {
    Endpoint local, remote;
    long uid;
  } cases[] = {
      {{"127.0.0.1", 40000}, {"127.0.0.1", 8000}, 1001},
      {{"127.0.0.1", 8000}, {"127.0.0.1", 40000}, 1000},
      // An IPv4 peer of a listener on :: shows mapped at our end.
      {{"::ffff:127.0.0.1", 40000}, {"::ffff:127.0.0.1", 8000}, 1001},
      {{"::1", 40001}, {"::1", 8000}, 1002},
      {{"127.0.0.1", 40001}, {"127.0.0.1", 8000}, -1},  // closed by its program: nobody's
      {{"127.0.0.1", 40000}, {"127.0.0.1", 8001}, -1},
      {{"127.0.0.2", 40000}, {"127.0.0.1", 8000}, -1},
      {{"not an address", 40000}, {"127.0.0.1", 8000}, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::table_owner(TABLE, c.local, c.remote), c.uid) << c.local.address << ":" << c.local.port;
  EXPECT_EQ(platform::table_owner("heading only\n", {"127.0.0.1", 1}, {"127.0.0.1", 2}), -1);
  EXPECT_EQ(platform::table_owner("h\n 0: 0100007F 0100007F:1F40 01\n 1: zz:1F40 0100007F:1F40 01 a b c 5 0 9\n",
                                  {"127.0.0.1", 8000}, {"127.0.0.1", 8000}), -1);
}

#ifndef _WIN32
using Socket = int;
void close_socket(Socket s) { ::close(s); }
#else
using Socket = SOCKET;
void close_socket(Socket s) { ::closesocket(s); }
#endif

TEST(PeerOwner, ALoopbackConnectionOfThisProcessIsThisUsersAndAnotherMachineIsUnknown) {
#ifdef _WIN32
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
  const Socket listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const Socket client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const Socket accepted = ::accept(listener, nullptr, nullptr);
  const platform::Peer peer = platform::peer_of_socket(intptr_t(accepted));
  EXPECT_EQ(peer.endpoint.address, "127.0.0.1");
  EXPECT_NE(peer.endpoint.port, 0);
  EXPECT_EQ(peer.owner, PeerOwner::Us);
  Endpoint local, remote;
  ASSERT_TRUE(platform::socket_endpoints(intptr_t(accepted), &local, &remote));
  EXPECT_EQ(platform::owner_of_peer(local, {"192.0.2.1", remote.port}), PeerOwner::Unknown);
  EXPECT_EQ(platform::owner_of_peer(local, {"127.0.0.1", 1}), PeerOwner::Unknown) << "no such connection";
  close_socket(accepted);
  close_socket(client);
  close_socket(listener);
}

}  // namespace
