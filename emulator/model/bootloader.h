#pragma once
// The emulator's own firmware flash (64 KiB in pages of 0x800 bytes) and the bootloader that
// rewrites it. Each block is staged in the device's block buffer, then command 5 (F, length, c)
// erases the page at F, programs it and checks it:
//   10  the page cannot be erased: F is not a page boundary or the length is not one page;
//   11  the block cannot be programmed: not every byte of it arrived since the last command
//       (the page is left erased);
//   12  the programmed page does not read back with checksum c;
//   13  programmed.
// Command 6 (0, length, crc) answers 13 when this transfer programmed exactly the pages the
// length covers and the flash's first `length` bytes have checksum crc, 14 otherwise. A
// length of 0 with all 32 pages programmed is taken as a 65,536-byte file.
// Not thread-safe: the device calls it under its state lock.

#include <array>
#include <cstdint>
#include <vector>

#include "model/report.h"

namespace emu {

class Bootloader {
public:
  static constexpr uint32_t FLASH_SIZE = 0x10000;
  static constexpr uint32_t PAGE = 0x800;

  Bootloader() { flash_.fill(0xFF); }

  bool active() const { return active_; }
  // Starts a fresh transfer.
  void enter();
  // True when the transfer that ended here was closed with 13.
  bool leave();

  Status program_block(uint16_t address, uint16_t length, uint16_t checksum, const uint8_t* block, bool complete);
  Status close(uint16_t length, uint16_t checksum);

  const std::array<uint8_t, FLASH_SIZE>& flash() const { return flash_; }

private:
  static constexpr uint32_t PAGES = FLASH_SIZE / PAGE;
  bool active_ = false;
  bool closed_ok_ = false;
  std::array<bool, PAGES> programmed_{};  // pages this transfer programmed and verified
  std::array<uint8_t, FLASH_SIZE> flash_;
};

}  // namespace emu
