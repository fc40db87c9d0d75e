#include "platform/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/tcp_sockets.h"

namespace platform {
namespace {

constexpr long NOT_LISTED = -1;
constexpr long NO_ANSWER = -2;  // the system's socket-diagnostic interface is not there

// The kernel's socket table asked for the one socket whose local end is `local` and whose other
// end is `remote`, by its address and ports (the text form of the same table lists every socket,
// some milliseconds each time on a busy machine): its owner's uid, NOT_LISTED, or NO_ANSWER.
long diagnosed_owner(int family, const void* local_address, const void* remote_address, uint16_t local_port,
                     uint16_t remote_port) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = uint8_t(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local_port);
  message.request.id.idiag_dport = htons(remote_port);
  const size_t size = family == AF_INET ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, local_address, size);
  std::memcpy(message.request.id.idiag_dst, remote_address, size);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return NO_ANSWER;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long owner = NO_ANSWER;
  alignas(nlmsghdr) char answer[8192];
  if (::sendto(s, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof message)) {
    const ssize_t got = ::recv(s, answer, sizeof answer, 0);
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (got >= ssize_t(sizeof(nlmsghdr)) && NLMSG_OK(reply, size_t(got))) {
      if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
        // Inode 0: a socket its program has closed, kept by the kernel to end the connection
        // and owned by nobody.
        owner = found->idiag_inode == 0 ? NOT_LISTED : long(found->idiag_uid);
      } else if (reply->nlmsg_type == NLMSG_ERROR) {
        owner = NOT_LISTED;
      }
    }
  }
  ::close(s);
  return owner;
}

// The owner of the peer's socket: the one whose local end is `peer` and whose other end is ours.
// An IPv4 peer of a listener on :: shows mapped at our end, and is an IPv4 socket itself.
long peer_socket_owner(const Endpoint& local, const Endpoint& peer) {
  in_addr local4{}, peer4{};
  in6_addr local6{}, peer6{};
  if (::inet_pton(AF_INET6, local.address.c_str(), &local6) == 1 && ::inet_pton(AF_INET6, peer.address.c_str(), &peer6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&local6) && IN6_IS_ADDR_V4MAPPED(&peer6)) {
      const long owner = diagnosed_owner(AF_INET, peer6.s6_addr + 12, local6.s6_addr + 12, peer.port, local.port);
      if (owner != NOT_LISTED) return owner;
    }
    return diagnosed_owner(AF_INET6, &peer6, &local6, peer.port, local.port);
  }
  if (::inet_pton(AF_INET, local.address.c_str(), &local4) == 1 && ::inet_pton(AF_INET, peer.address.c_str(), &peer4) == 1)
    return diagnosed_owner(AF_INET, &peer4, &local4, peer.port, local.port);
  return NOT_LISTED;
}

}  // namespace

PeerOwner owner_of_peer(const Endpoint& local, const Endpoint& peer) {
  if (!is_loopback_address(peer.address)) return PeerOwner::Unknown;
  long uid = peer_socket_owner(local, peer);
  // Without the diagnostic interface, the same tables in their text form.
  if (uid == NO_ANSWER) {
    uid = table_owner(read_text_file("/proc/net/tcp"), peer, local);
    if (uid < 0) uid = table_owner(read_text_file("/proc/net/tcp6"), peer, local);
  }
  if (uid < 0) return PeerOwner::Unknown;
  return uid_t(uid) == ::geteuid() ? PeerOwner::Us : PeerOwner::OtherUser;
}

}  // namespace platform
