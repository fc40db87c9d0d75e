#include "platform/peer_owner.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Linux's socket tables in their text form: read on Linux, and under Wine on Windows, whose own
// table names no process.
namespace platform {
namespace {

using Address = std::array<uint8_t, 16>;

// An address as IPv6 bytes, IPv4 written as ::ffff:a.b.c.d: an IPv4 peer of a listener on ::
// is listed in the IPv4 table while our end shows it mapped.
bool to_address(const std::string& text, Address* out) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *out = {};
    (*out)[10] = (*out)[11] = 0xFF;
    std::memcpy(out->data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  std::memcpy(out->data(), &v6, 16);
  return true;
}

// A table's "ADDRESS:PORT": the address as 32-bit words printed in hex from memory order (8
// digits for IPv4, 32 for IPv6), the port as 4 hex digits.
bool parse_end(const std::string& field, Address* address, uint16_t* port) {
  const size_t colon = field.find(':');
  if (colon == std::string::npos || field.size() - colon - 1 != 4) return false;
  const std::string hex = field.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<uint8_t, 16> bytes{};
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    char* end = nullptr;
    const std::string digits = hex.substr(word * 8, 8);
    const uint32_t value = uint32_t(std::strtoul(digits.c_str(), &end, 16));
    if (*end != 0) return false;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  if (hex.size() == 8) {
    *address = {};
    (*address)[10] = (*address)[11] = 0xFF;
    std::memcpy(address->data() + 12, bytes.data(), 4);
  } else {
    *address = bytes;
  }
  char* end = nullptr;
  *port = uint16_t(std::strtoul(field.c_str() + colon + 1, &end, 16));
  return *end == 0;
}

}  // namespace

long table_owner(std::string_view table, const Endpoint& local, const Endpoint& remote) {
  Address want_local{}, want_remote{};
  if (!to_address(local.address, &want_local) || !to_address(remote.address, &want_remote)) return -1;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    Address a{}, b{};
    uint16_t a_port = 0, b_port = 0;
    if (!parse_end(local_field, &a, &a_port) || !parse_end(remote_field, &b, &b_port)) continue;
    if (a != want_local || a_port != local.port || b != want_remote || b_port != remote.port) continue;
    // Inode 0: a socket its program has closed, kept by the kernel to end the connection and
    // listed as root's.
    if (inode == "0") continue;
    char* end = nullptr;
    const long owner = std::strtol(uid.c_str(), &end, 10);
    if (*end == 0 && owner >= 0) return owner;
  }
  return -1;
}

std::string read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace platform
