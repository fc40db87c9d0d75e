#pragma once
// Who is at the other end of a TCP connection: the user this program runs as, another user,
// or nobody we can tell. The debugger port and vuv-dap's port take the first only, since
// whoever connects drives the emulator (and vuv-dap starts programs) as this user.
//
// The system knows: on Linux the kernel's socket tables name the owner of a loopback peer's
// socket (asked for that one socket; their text form in /proc/net when the kernel cannot be
// asked); on Windows the TCP table names the owning process, whose token names its user. A peer
// on another machine has no owner we can know.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// One end of a connection: an IP address in text form and a port.
struct Endpoint {
  std::string address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

enum class PeerOwner {
  Us,         // a program of the user this program runs as
  OtherUser,  // a program of another user
  Unknown,    // not loopback, no longer listed, or a process we may not look at
};

// Who owns the connection whose end in this program is `local` and whose other end is `peer`.
PeerOwner owner_of_peer(const Endpoint& local, const Endpoint& peer);

// The two ends of a connected socket (a descriptor, or a Winsock SOCKET); false when the
// system cannot say.
bool socket_endpoints(intptr_t socket, Endpoint* local, Endpoint* peer);

// The peer of a connected socket and its owner, in one call (Unknown when the ends are not known).
struct Peer {
  Endpoint endpoint;
  PeerOwner owner = PeerOwner::Unknown;
};
Peer peer_of_socket(intptr_t socket);

// In Linux's text form of the socket tables (/proc/net/tcp, tcp6), the owner's uid of the
// socket whose local end is `local` and whose remote end is `remote`; -1 when no live row has
// them. Sockets the kernel keeps only to finish a close are owned by nobody and not matched.
long table_owner(std::string_view table, const Endpoint& local, const Endpoint& remote);
// A whole file's bytes (empty when it cannot be read): the tables have no size to ask first.
std::string read_text_file(const char* path);

}  // namespace platform
