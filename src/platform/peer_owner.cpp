#include "platform/peer_owner.h"

#include <unistd.h>

#include "platform/tcp_sockets.h"

namespace platform {

PeerOwner owner_of_peer(const Endpoint& local, const Endpoint& peer) {
  if (!is_loopback_address(peer.address)) return PeerOwner::Unknown;
  // The peer's socket is the row seen from its side: its end local, ours remote.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const long uid = table_owner(read_text_file(path), peer, local);
    if (uid >= 0) return uid_t(uid) == ::geteuid() ? PeerOwner::Us : PeerOwner::OtherUser;
  }
  return PeerOwner::Unknown;
}

}  // namespace platform
