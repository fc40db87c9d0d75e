#pragma once
// The engineer's password and the file hashes a job pins, through libsodium: a password is kept
// only as a salted slow hash (Argon2id, crypto_pwhash_str), never in clear; a file is named by
// its SHA-256. Any thread.

#include <cstdint>
#include <span>
#include <string>

namespace production {

// The password's hash, as a job stores it ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"); empty
// when libsodium could not hash it (out of memory).
std::string hash_password(const std::string& password);
// Whether password is the one hash was made from. False for a hash that is not one of ours.
bool password_matches(const std::string& hash, const std::string& password);
// Whether hash is a password hash made with the cost VUV makes them with. A job from outside may
// name any cost, and checking a password against a hash of a huge memory cost would stall the
// window or run it out of memory.
bool password_hash_acceptable(const std::string& hash);

// The SHA-256 of bytes in 64 lower-case hex digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace production
