#pragma once
// The chip file: a chip's contents as text, so that what one run burns is there the next.
//
//   vuv-emu chip 1
//   present yes
//   mode 4K
//   used 0 1
//   config 3FFF 3BFF 3EFF
//   stuck 0010                  a word whose cell does not program (only when the chip has one)
//   info 0 2C41 2231 ...        32 hex words of the information row of a position
//   main 0400 0000 3FFF ...     16 hex words from a word address; rows all blank are left out
//   eeprom 10 5A FF ...         16 hex bytes of the data EEPROM from an address; rows all FF are
//                               left out (a file without such lines holds an erased EEPROM)
//
// Lines starting with # are comments.

#include <string>

#include "model/otp_chip.h"

namespace emu {

enum class ChipFileResult { Loaded, Missing, Bad };

// True for a folder, a FIFO, a device and the like (following links): never a scenario or
// chip file, since a folder reads as empty and a FIFO blocks the reader.
bool exists_but_not_regular(const std::string& path);

// Bad comes with "FILE:LINE: reason" in *error; chip is then unchanged.
ChipFileResult load_chip_file(const std::string& path, OtpChip& chip, std::string* error);
// Writes a new file next to path and renames it over, so a killed process leaves the old or
// the new contents, never half.
bool save_chip_file(const std::string& path, const OtpChip& chip, std::string* error);

std::string chip_to_text(const OtpChip& chip);
bool chip_from_text(const std::string& text, const std::string& origin, OtpChip& chip, std::string* error);

}  // namespace emu
