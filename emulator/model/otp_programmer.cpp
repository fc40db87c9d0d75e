#include "model/otp_programmer.h"

namespace emu {

std::vector<Status> OtpProgrammer::refuse(Status status) {
  active_ = false;
  last_program_address_ = -1;
  return {status};
}

Status OtpProgrammer::position_refusal() const {
  return {mode_info(chip_.mode).used.status, 0, 0, chip_.config[2]};
}

std::vector<Status> OtpProgrammer::initialise() {
  active_ = false;
  if (!chip_.present) return refuse({ST_CHIP_INIT_ERROR});
  const image::OtpMode& mode = mode_info(chip_.mode);
  if (!chip_.blank() && !mode.burns) return refuse({ST_512_NOT_SUPPORTED});
  // A mode without a refusal of a used position (8K, one position): burning it again is left
  // to verification, which tells whether the new program fits over the old.
  if (chip_.full() && mode.used.status) return refuse(position_refusal());
  active_ = true;
  burn_offset_ = words_done_ = max_words_ = 0;
  last_program_address_ = -1;
  return {{ST_OTP_INIT_OK}};
}

std::vector<Status> OtpProgrammer::burn_block(uint16_t a, uint16_t l, const uint16_t* words, bool complete) {
  if (!active_ || !complete || l == 0 || l * 2 > BLOCK_BYTES_MAX) return refuse({ST_OTP_WRITE_ERROR});
  // A counts half the burn offset plus half the bytes sent before, so the block's word
  // address is 2A less the words already written.
  const int address = 2 * a - words_done_;
  if (words_done_ == 0) {
    if (address < 0 || address % l != 0) return refuse({ST_OTP_WRITE_ERROR});
    const int position = address / l;
    // A whole block at 0 is position 0 of a mode of one block (4K) or the first block of a mode
    // of several (8K); the chip's mode, or the information block on a blank chip, tells which.
    const image::OtpMode& mode = mode_info(chip_.mode);
    const bool may_be_larger = l == image::OTP_BLOCK_WORDS && address == 0 && (chip_.blank() || mode.blocks() > 1);
    if (chip_.blank()) {
      if (position != 0) return refuse({ST_BLANK_CHIP_KMODE});
    } else if (!may_be_larger) {
      if (mode.words != l) return refuse({ST_CONFIG_MISMATCH});
      if (chip_.position_used(position)) return refuse(position_refusal());
    }
    burn_offset_ = address;
    max_words_ = may_be_larger ? OtpChip::WORDS : l;
  } else if (address != burn_offset_ + words_done_ || words_done_ + l > max_words_) {
    return refuse({ST_OTP_WRITE_ERROR});
  }
  if (address + l > OtpChip::WORDS) return refuse({ST_OTP_WRITE_ERROR});

  for (int i = 0; i < l; ++i) {
    uint16_t& cell = chip_.main[size_t(address + i)];
    if (address + i != chip_.stuck_word) cell = OtpChip::programmed(cell, words[i]);
  }
  last_program_address_ = words_done_;
  words_done_ += l;
  std::vector<Status> out{{ST_OTP_WRITTEN}};
  for (int i = 0; i < l; ++i) {
    const uint16_t sent = words[i] & OtpChip::BLANK;
    const uint16_t read = chip_.main[size_t(address + i)];
    if (read != sent) {
      active_ = false;
      out.push_back({ST_MAIN_VERIFY_ERROR, uint16_t(address + i), sent, read});
      return out;
    }
  }
  out.push_back({ST_CHIP_VERIFIED});
  return out;
}

std::vector<Status> OtpProgrammer::burn_info(const uint16_t* words, bool complete) {
  last_program_address_ = -1;
  if (!active_ || words_done_ == 0 || !complete) return refuse({ST_IFEN_WRITE_ERROR});
  ConfigWords config{};
  for (int i = 0; i < 3; ++i) config[size_t(i)] = words[6 + i] & OtpChip::BLANK;
  const auto place = decode_place(config);
  const image::OtpMode* m = place ? &mode_info(place->mode) : nullptr;
  if (!m || !m->burns) return refuse({ST_IFEN_WRITE_ERROR});
  // The configuration must describe the burn just made: its size and its place.
  if (m->words != words_done_ || place->position * m->words != burn_offset_ ||
      (!chip_.blank() && place->mode != chip_.mode))
    return refuse({ST_IFEN_WRITE_ERROR});

  auto& row = chip_.info[size_t(place->position)];
  for (int i = 0; i < OtpChip::INFO_WORDS; ++i) row[size_t(i)] = OtpChip::programmed(row[size_t(i)], words[i]);
  for (int i = 0; i < 3; ++i) chip_.config[size_t(i)] = OtpChip::programmed(chip_.config[size_t(i)], config[size_t(i)]);
  chip_.mode = place->mode;
  chip_.used = uint8_t(chip_.used | 1u << place->position);
  active_ = false;

  std::vector<Status> out{{ST_IFEN_WRITTEN}};
  for (int i = 0; i < OtpChip::INFO_WORDS; ++i) {
    const uint16_t sent = words[i] & OtpChip::BLANK;
    // The configuration words read back from the chip's own cells, shared by every burn.
    const uint16_t read = (i >= 6 && i <= 8) ? chip_.config[size_t(i - 6)] : row[size_t(i)];
    if (read != sent) {
      out.push_back({ST_IFEN_VERIFY_ERROR, uint16_t(0x2000 + i), sent, read});
      return out;
    }
  }
  out.push_back({ST_IFEN_VERIFIED});
  return out;
}

}  // namespace emu
