#include "production/password.h"


#include <sodium.h>

namespace production {
namespace {

// The cost of a password check at the window: 64 MiB and some 50 ms.
constexpr unsigned long long OPS_LIMIT = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr size_t MEM_LIMIT = crypto_pwhash_MEMLIMIT_INTERACTIVE;

// libsodium chooses its fastest routines once, before any other call; sodium_init may be called
// from several threads and again.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string hash_password(const std::string& password) {
  char hash[crypto_pwhash_STRBYTES];
  if (!sodium_ready() || crypto_pwhash_str(hash, password.data(), password.size(), OPS_LIMIT, MEM_LIMIT) != 0) return {};
  return hash;
}

bool password_hash_acceptable(const std::string& hash) {
  if (!sodium_ready() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_needs_rehash(hash.c_str(), OPS_LIMIT, MEM_LIMIT) == 0;
}

bool password_matches(const std::string& hash, const std::string& password) {
  if (!password_hash_acceptable(hash)) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  if (!sodium_ready()) return {};
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace production
