#pragma once
// The symbols of gputils' COFF files (gplink -c writes one beside the HEX file, gpasm -c one per
// object): unlike gplink's .cod, it holds a relocatable project's local labels and registers.
// Only the symbol table is read; every offset and count is checked against the file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cod_file.h"

namespace coff {

// The program's named places and registers, typed as the .cod types them (cod::SYM_ADDRESS for
// a label in a code section, cod::SYM_REGISTER for one in a data section, cod::SYM_CONSTANT for
// an absolute value), in the file's order; sections, files and other entries are left out.
std::optional<std::vector<cod::Symbol>> symbols(std::span<const uint8_t> bytes, std::string& error);
// Reads the file at path (at most 16 MiB); the error names the file.
std::optional<std::vector<cod::Symbol>> load_symbols(const std::string& path, std::string& error);

}  // namespace coff
