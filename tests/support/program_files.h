#pragma once
// The bytes of the files the tests burn and update with: programs of 14-bit words as Intel HEX,
// firmware files, and the little-endian words the emulator's trace shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Bytes as the tests hold them: what a file holds, what goes over a connection.
using Bytes = std::string;

// 8,192 program words of 14 bits, different for every seed.
std::vector<uint16_t> program_words(uint32_t seed);
// The first count of them: a program that a mode of count words burns whole (a longer one is
// refused, or asked about at the window, for the words it would not burn).
std::vector<uint16_t> program_words(uint32_t seed, size_t count);
// Intel HEX text (CR LF line ends): the words from program word 0, the configuration words at
// HEX byte address 0x4000.
std::string hex_text(const std::vector<uint16_t>& words, const std::array<uint16_t, 3>& config);
// One data record of words at a word address.
std::string hex_record_of_words(uint16_t word_address, const std::vector<uint16_t>& words);
// Bytes of a firmware file, different for every seed.
Bytes firmware_bytes(size_t length, uint32_t seed);
// Little-endian bytes of words.
Bytes word_bytes(const std::vector<uint16_t>& words);
Bytes from_hex(const std::string& hex);

}  // namespace test_support
