#include "burn_table.h"

#include <array>

#include "program_files.h"

namespace burn_table {
namespace {

constexpr unsigned EVERY = BUTTON | DEBUGGER | BATCH | SERVICE;
constexpr std::array<uint16_t, 3> WHOLE_CHIP{0x3FFF, 0x3FFF, 0x3FFF};
constexpr std::array<uint16_t, 3> HALF_CHIP_0{0x3FFF, 0x3BFF, 0x3FFF};

constexpr std::array<uint16_t, 3> HALF_CHIP_1{0x3FFF, 0x3BFF, 0x3EFF};
constexpr std::array<uint16_t, 3> QUARTER_K_1{0x3FFF, 0x38FF, 0x1FFF};

// HEX text of words from word 0 with `config` as the records at and after 0x2000 (words).
std::string words_hex(const std::vector<uint16_t>& words, const std::string& config) {
  std::string text = test_support::hex_text(words, WHOLE_CHIP);
  const size_t at = text.find(":06400000");
  text.erase(at, text.find("\r\n", at) + 2 - at);
  return text.insert(text.rfind(":00000001FF"), config);
}
// The seed's program, all 8,192 words.
std::string program_hex(const std::string& config) { return words_hex(test_support::program_words(SEED), config); }

std::string config(std::array<uint16_t, 3> words) { return test_support::hex_record_of_words(0x2000, {words.begin(), words.end()}); }

// The seed's program of a 4K mode: the words it burns and no more.
std::vector<uint16_t> half_chip_program() { return test_support::program_words(SEED, 4096); }
std::string good_4k() { return words_hex(half_chip_program(), config(HALF_CHIP_0)); }
// Assembled for where it lands in the chip (ORG at the position), from word `origin` on: the
// download sends the first `size` words from word 0, all erased.
std::vector<uint16_t> placed_program(size_t origin, size_t size) {
  std::vector<uint16_t> words(origin, 0x3FFF);
  const std::vector<uint16_t> code = test_support::program_words(SEED, size);
  words.insert(words.end(), code.begin(), code.end());
  return words;
}
std::vector<uint16_t> placed_4k() { return placed_program(0x1000, 4096); }
std::vector<uint16_t> placed_1k() { return placed_program(0x0400, 1024); }
std::string nothing_in_4k() { return words_hex(placed_4k(), config(HALF_CHIP_1)); }
std::string nothing_in_1k() { return words_hex(placed_1k(), config(QUARTER_K_1)); }
// All 8,192 words in a 4K mode: the upper half would be lost without a word.
std::string beyond_4k() { return program_hex(config(HALF_CHIP_0)); }
std::string good_8k() { return program_hex(config(WHOLE_CHIP)); }
std::string bad_checksum() {
  std::string text = good_4k();
  text[text.find("\r\n") - 1] ^= 1;  // the first record's checksum, one bit off
  return text;
}
std::string malformed() { return ":0400000\r\n" + good_4k(); }
std::string no_config() { return program_hex(""); }
std::string config_at_2007() { return program_hex(test_support::hex_record_of_words(0x2007, {0x3F3A})); }
std::string partial_config() { return program_hex(test_support::hex_record_of_words(0x2000, {0x3FFF, 0x3BFF})); }
std::string high_bits() { return program_hex(config({0x3FFF, 0x3BFF, 0x7FFF})); }
std::string otp_mode_2() { return program_hex(config({0x3FFF, 0x3AFF, 0x3FFF})); }
std::string no_position() { return program_hex(config({0x3FFF, 0x19FF, 0x02FF})); }

const Row ROWS[] = {
    // Refusals, decided before anything goes to the emulator.
    {"FileNotLoaded", malformed, "", EVERY, Refusal::file_not_loaded, {}, false, 1, 3, "file_not_loaded", false},
    {"BadChecksum", bad_checksum, "", EVERY, Refusal::bad_checksum, {}, false, 1, 3, "bad_checksum", false},
    {"NoConfigWords", no_config, "", EVERY, Refusal::no_config_words, {}, false, 1, 3, "no_config_words", false},
    {"ConfigAt2007", config_at_2007, "", EVERY, Refusal::config_at_2007, {}, false, 1, 3, "config_at_2007", false},
    {"PartialConfigWords", partial_config, "", EVERY, Refusal::partial_config_words, {}, false, 1, 3,
     "partial_config_words", false},
    {"ConfigHighBits", high_bits, "", EVERY, Refusal::config_high_bits, {}, false, 1, 3, "config_high_bits", false},
    {"ModeUnfinishable", otp_mode_2, "", EVERY, Refusal::mode_unfinishable, {}, false, 1, 3, "mode_unfinishable", false},
    {"NoPosition", no_position, "", EVERY, Refusal::no_position, {}, false, 1, 3, "no_position", false},
    // The debugger's image of the 4K file is all erased: its write is refused before the file.
    {"NothingToBurn", nothing_in_4k, "", EVERY, Refusal::nothing_to_burn, {}, false, 1, 3, "nothing_to_burn", false,
     placed_4k},
    {"NothingToBurnIn1K", nothing_in_1k, "", EVERY, Refusal::nothing_to_burn, {}, false, 1, 3, "nothing_to_burn", false,
     placed_1k},
    // The window asks, and the user says no.
    {"WordsBeyondOtpSize", beyond_4k, "", EVERY, Refusal::words_beyond_otp_size, {}, false, 1, 3, "words_beyond_otp_size",
     false},
    // vuv-burn burns each emulator once a run: the chip itself refuses there.
    {"PositionSeenUsed", good_4k, "", BUTTON | DEBUGGER | SERVICE, Refusal::position_used, {}, false, 1, 0, "", true},
    // Outcomes.
    {"Burned", good_4k, "", EVERY, Refusal::none, Kind::burned, true, 0, 0, "burned", false},
    {"ChipRefusesTheStart", good_4k, "[faults]\notp_init = 39\n", EVERY, Refusal::none, Kind::failed, false, 1, 4,
     "chip_refused", false},
    {"VerifyFailed", good_4k, "[faults]\nblock.1 = 43\n", EVERY, Refusal::none, Kind::failed, true, 2, 4,
     "verify_failed", false},
    {"TimedOut", good_4k, "[faults]\notp_init = silent\n", EVERY, Refusal::none, Kind::timed_out, false, 1, 5, "timeout",
     false},
    {"CutOffByTheEmulatorLeaving", good_8k, "[faults]\nunplug_after_pieces = 40\n", EVERY, Refusal::none,
     Kind::send_failed, true, 1, 4, "cut_off", false},
};

}  // namespace

std::vector<Case> cases(unsigned fronts) {
  std::vector<Case> all;
  for (const Row& row : ROWS)
    for (Front front : {BUTTON, DEBUGGER, BATCH, SERVICE})
      if (row.fronts & fronts & front) all.push_back({&row, front});
  return all;
}

std::vector<uint16_t> debugger_image(const Row& row) {
  std::vector<uint16_t> words = row.words ? row.words() : test_support::program_words(SEED);
  words.resize(4096, 0x3FFF);
  return words;
}

std::string case_name(const Case& c) {
  const char* front = c.front == BUTTON ? "Button" : c.front == DEBUGGER ? "DebuggerWrite" : c.front == BATCH ? "VuvBurn" : "BurnService";
  return std::string(c.row->name) + "_" + front;
}

}  // namespace burn_table
