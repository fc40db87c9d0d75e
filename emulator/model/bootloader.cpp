/*
 * Rewrites the flash page by page and judges the transfer at its close. Entering forgets earlier
 * pages, a page is marked once its checksum matches, closing compares the marks and contents with
 * the announced length, and leaving reports an update if that last close succeeded.
 */
#include "model/bootloader.h"

#include <algorithm>
#include <cstring>

#include "model/flash_checksum.h"

namespace emu {

void Bootloader::enter() {
  active_ = true;
  closed_ok_ = false;
  programmed_.fill(false);
}

bool Bootloader::leave() {
  const bool updated = active_ && closed_ok_;
  active_ = false;
  closed_ok_ = false;
  return updated;
}

Status Bootloader::program_block(uint16_t address, uint16_t length, uint16_t checksum, const uint8_t* block,
                                 bool complete) {
  // A block sent after a good close withdraws it, so the transfer must be closed again.
  closed_ok_ = false;
  if (address % PAGE != 0 || length != PAGE) return {ST_FLASH_ERASE_ERROR};
  const uint32_t page = address / PAGE;
  programmed_[page] = false;
  uint8_t* cells = flash_.data() + address;
  std::fill(cells, cells + PAGE, uint8_t(0xFF));
  if (!complete) return {ST_FLASH_PROGRAM_ERROR};
  std::memcpy(cells, block, PAGE);
  if (flash_checksum(cells, PAGE) != checksum) return {ST_FLASH_VERIFY_ERROR};
  programmed_[page] = true;
  return {ST_FLASH_PROGRAMMED};
}

Status Bootloader::close(uint16_t length, uint16_t checksum) {
  const uint32_t pages_programmed = uint32_t(std::count(programmed_.begin(), programmed_.end(), true));
  const uint32_t bytes = (length == 0 && pages_programmed == PAGES) ? FLASH_SIZE : length;
  // Rounds up: 0x0801 bytes cover two pages.
  const uint32_t pages = (bytes + PAGE - 1) / PAGE;
  // With equal counts, finding the first pages all marked also proves that no page beyond them
  // was.
  bool ok = pages_programmed == pages;
  for (uint32_t p = 0; ok && p < pages; ++p) ok = programmed_[p];
  ok = ok && flash_checksum(flash_.data(), bytes) == checksum;
  closed_ok_ = ok;
  return {ok ? ST_FLASH_PROGRAMMED : ST_FLASH_CHECKSUM_ERROR};
}

}  // namespace emu
