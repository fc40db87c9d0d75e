/*
 * Tells numeric IP addresses from other text, and turns a connected socket into its two endpoints
 * and the owner of the far one. The text checks only parse and look up no names. For a socket,
 * both binary addresses become text with host-order ports, and that pair drives the owner lookup.
 */
#include "platform/tcp_sockets.h"
#include "platform/peer_owner.h"

// After the plain header: Winsock defines FD_READ and the others as macros (same values).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>

namespace platform {

bool is_ip_address(std::string_view text) {
  // inet_pton reads up to a terminating NUL, which a string_view need not have.
  const std::string s(text);
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

bool is_loopback_address(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // ::ffff:127.x.x.x, an IPv4 loopback address written as IPv6
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

namespace {
// Writes *out only on success; families other than IPv4 and IPv6 give false.
bool endpoint_of(const sockaddr_storage& storage, Endpoint* out) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return false;
    *out = {text, ntohs(v4->sin_port)};
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return false;
    *out = {text, ntohs(v6->sin6_port)};
    return true;
  }
  return false;
}
}  // namespace

bool socket_endpoints(intptr_t socket, Endpoint* local, Endpoint* peer) {
  sockaddr_storage ours{}, theirs{};
  socklen_t our_size = sizeof ours, their_size = sizeof theirs;
#ifdef _WIN32
  const SOCKET s = SOCKET(socket);
#else
  const int s = int(socket);
#endif
  // Stops at the first failure, so *local may already be filled when this returns false.
  return ::getsockname(s, reinterpret_cast<sockaddr*>(&ours), &our_size) == 0 &&
         ::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &their_size) == 0 && endpoint_of(ours, local) &&
         endpoint_of(theirs, peer);
}

Peer peer_of_socket(intptr_t socket) {
  Endpoint local;
  Peer peer;
  // On failure the endpoint and owner keep their defaults.
  if (socket_endpoints(socket, &local, &peer.endpoint)) peer.owner = owner_of_peer(local, peer.endpoint);
  return peer;
}

}  // namespace platform
