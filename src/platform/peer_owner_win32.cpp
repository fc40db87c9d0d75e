#include "platform/peer_owner.h"
#include "platform/tcp_sockets.h"

// After the plain headers (Winsock defines FD_READ and the others as macros): Winsock before
// windows.h, and iphlpapi after both.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

// The system's table of connections for one family with each one's process; empty when it
// cannot be had. The table may grow between the two calls: ask again with the size it names.
std::vector<uint8_t> connection_table(ULONG family) {
  std::vector<uint8_t> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    table.resize(size);
    const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return {};
}

// The process whose socket has `local` as its end and `remote` as the other; 0 when none does.
DWORD owning_process(const Endpoint& local, const Endpoint& remote) {
  in_addr local4{}, remote4{};
  if (inet_pton(AF_INET, local.address.c_str(), &local4) == 1 && inet_pton(AF_INET, remote.address.c_str(), &remote4) == 1) {
    const std::vector<uint8_t> bytes = connection_table(AF_INET);
    if (bytes.empty()) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (row.dwLocalAddr == local4.s_addr && ntohs(u_short(row.dwLocalPort)) == local.port &&
          row.dwRemoteAddr == remote4.s_addr && ntohs(u_short(row.dwRemotePort)) == remote.port)
        return row.dwOwningPid;
    }
    return 0;
  }
  in6_addr local6{}, remote6{};
  if (inet_pton(AF_INET6, local.address.c_str(), &local6) != 1 || inet_pton(AF_INET6, remote.address.c_str(), &remote6) != 1)
    return 0;
  const std::vector<uint8_t> bytes = connection_table(AF_INET6);
  if (bytes.empty()) return 0;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (std::memcmp(row.ucLocalAddr, &local6, 16) == 0 && ntohs(u_short(row.dwLocalPort)) == local.port &&
        std::memcmp(row.ucRemoteAddr, &remote6, 16) == 0 && ntohs(u_short(row.dwRemotePort)) == remote.port)
      return row.dwOwningPid;
  }
  return 0;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user a process runs as (its token's user), as the bytes of its security identifier.
bool process_user(HANDLE process, std::vector<uint8_t>* sid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  const Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> info(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return false;
  const PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  if (!IsValidSid(user)) return false;
  const auto* bytes = static_cast<const uint8_t*>(user);
  sid->assign(bytes, bytes + GetLengthSid(user));
  return true;
}

// Wine's table names no process (every owner is 0), but the host's kernel tables are files of
// its root drive, and so is the user this process runs as there: the same facts as on Linux.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

PeerOwner owner_from_host_tables(const Endpoint& local, const Endpoint& peer) {
  const std::string status = read_text_file("Z:\\proc\\self\\status");
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return PeerOwner::Unknown;
  char* end = nullptr;
  const long real = std::strtol(status.c_str() + at + 5, &end, 10);
  const long effective = std::strtol(end, &end, 10);
  if (real < 0 || effective < 0) return PeerOwner::Unknown;
  for (const char* path : {"Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6"}) {
    const long uid = table_owner(read_text_file(path), peer, local);
    if (uid >= 0) return uid == effective ? PeerOwner::Us : PeerOwner::OtherUser;
  }
  return PeerOwner::Unknown;
}

}  // namespace

PeerOwner owner_of_peer(const Endpoint& local, const Endpoint& peer) {
  if (!is_loopback_address(peer.address)) return PeerOwner::Unknown;
  // The peer's socket is the row seen from its side: its end local, ours remote.
  const DWORD pid = owning_process(peer, local);
  if (pid == 0) return under_wine() ? owner_from_host_tables(local, peer) : PeerOwner::Unknown;
  if (pid == GetCurrentProcessId()) return PeerOwner::Us;
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  std::vector<uint8_t> theirs, ours;
  if (!process || !process_user(process.get(), &theirs) || !process_user(GetCurrentProcess(), &ours))
    return PeerOwner::Unknown;
  return EqualSid(PSID(theirs.data()), PSID(ours.data())) ? PeerOwner::Us : PeerOwner::OtherUser;
}

}  // namespace platform
