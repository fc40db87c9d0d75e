/*
 * Generates repeatable test data from a seed and renders program words as Intel HEX. Words become
 * low-byte-first pairs in word_bytes, record wraps them with count, address and checksum, and
 * hex_text joins such records. No state is kept between calls.
 */
#include "program_files.h"

#include <algorithm>
#include <cstdio>

namespace test_support {

std::vector<uint16_t> program_words(uint32_t seed) {
  std::vector<uint16_t> words(8192);
  uint32_t x = seed * 2654435761u + 1;
  for (uint16_t& w : words) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 29, since the lowest bits of such a generator repeat after short cycles.
    w = uint16_t((x >> 16) & 0x3FFF);
  }
  return words;
}

std::vector<uint16_t> program_words(uint32_t seed, size_t count) {
  std::vector<uint16_t> words = program_words(seed);
  words.resize(std::min(count, words.size()));
  return words;
}

namespace {
std::string record(uint16_t address, uint8_t type, const char* data, size_t count) {
  char head[16];
  std::snprintf(head, sizeof head, ":%02X%04X%02X", unsigned(count), unsigned(address), unsigned(type));
  std::string line = head;
  unsigned sum = unsigned(count) + (address >> 8) + (address & 0xFF) + type;
  for (size_t i = 0; i < count; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", unsigned(uint8_t(data[i])));
    line += byte;
    sum += uint8_t(data[i]);
  }
  char check[5];
  // Makes the record's bytes sum to 0 modulo 256: three words 0x3FFF at 0x4000 sum to 0x400,
  // giving 00.
  std::snprintf(check, sizeof check, "%02X\r\n", unsigned(-sum & 0xFF));
  return line + check;
}
}  // namespace

std::string hex_text(const std::vector<uint16_t>& words, const std::array<uint16_t, 3>& config) {
  const Bytes bytes = word_bytes(words);
  std::string text;
  // 8,192 words end at 0x3FFF; more would run into the configuration's addresses.
  for (size_t at = 0; at < bytes.size(); at += 16)
    text += record(uint16_t(at), 0, bytes.data() + at, std::min<size_t>(16, bytes.size() - at));
  // Must stay one six-byte record: words_hex in burn_table.cpp finds it by ":06400000".
  text += hex_record_of_words(0x2000, {config.begin(), config.end()});
  return text + ":00000001FF\r\n";
}

std::string hex_record_of_words(uint16_t word_address, const std::vector<uint16_t>& words) {
  const Bytes bytes = word_bytes(words);
  return record(uint16_t(word_address * 2), 0, bytes.data(), bytes.size());
}

Bytes firmware_bytes(size_t length, uint32_t seed) {
  Bytes bytes(length, '\0');
  uint32_t x = seed + 7;
  for (char& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = char(x >> 24);
  }
  return bytes;
}

Bytes word_bytes(const std::vector<uint16_t>& words) {
  Bytes bytes;
  for (uint16_t w : words) {
    bytes += char(w & 0xFF);
    bytes += char(w >> 8);
  }
  return bytes;
}

Bytes from_hex(const std::string& hex) {
  Bytes bytes;
  // An odd last digit is ignored; stoi throws on a pair that starts with no number.
  for (size_t at = 0; at + 1 < hex.size(); at += 2) bytes += char(std::stoi(hex.substr(at, 2), nullptr, 16));
  return bytes;
}

}  // namespace test_support
