#pragma once
// The 14-bit mid-range instruction set as a debugger shows it: the special registers by name
// (16F877A layout, the part the emulator and the virtual emulator carry) and one
// instruction's text, with operand names from the program's symbols.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pic14 {

struct SpecialRegister {
  uint16_t address;  // linear: bank * 128 + register
  const char* name;
};

// Every special register of the four banks, bank by bank (a mirrored one in each bank).
std::span<const SpecialRegister> special_registers();
// The special register at a linear address, or nullptr.
const char* special_register_name(uint16_t address);
// The linear address of a special register by name (any case; the lowest bank), or nullopt.
std::optional<uint16_t> special_register_address(std::string_view name);

// Names a program address (a label) or a register (a linear address); empty when it has none.
struct Names {
  std::function<std::string(uint16_t)> label;
  std::function<std::string(uint16_t)> register_name;
};

// The instruction's text, e.g. "call add_one", "decfsz counter, f", "bsf STATUS, 5";
// "dw 0x3fff" for a word that is no instruction. A jump's target is taken in the page of the
// instruction's own address; bank (0-3) resolves register operands.
std::string disassemble(uint16_t word, uint16_t address, const Names& names = {}, unsigned bank = 0);
// The register operand (0-0x7f, within a bank) of an instruction that reads or writes a file
// register, or nullopt (a literal, a jump, a control instruction, CLRW).
std::optional<uint8_t> file_operand(uint16_t word);
// Whether a linear address is general-purpose RAM (not a special register) in the 16F877A.
bool general_purpose(uint16_t address);
// Whether the word is a CALL (a step over it ends at the next word).
inline bool is_call(uint16_t word) { return (word & 0x3800) == 0x2000; }

}  // namespace pic14
