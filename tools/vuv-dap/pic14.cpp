/*
 * Turns 14-bit instruction words into text and answers questions about register addresses for a
 * debugger. Two constant tables drive it: REGISTERS pairs linear addresses with names, and OPS
 * pairs bit patterns with a mnemonic and an operand form. disassemble takes the first matching row
 * of OPS and prints the operand its form asks for, trying the caller's name callbacks before the
 * register table. The other functions are short lookups or bit tests. No mutable state is kept, so
 * calls do not depend on one another.
 */
#include "pic14.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace pic14 {
namespace {

// Rows rise by linear address, and special_register_address relies on it: a mirrored name such as
// STATUS (0x003, 0x083, 0x103, 0x183) resolves to its first row. Keep that order when adding one.
constexpr SpecialRegister REGISTERS[] = {
    {0x000, "INDF"},   {0x001, "TMR0"},    {0x002, "PCL"},     {0x003, "STATUS"},  {0x004, "FSR"},
    {0x005, "PORTA"},  {0x006, "PORTB"},   {0x007, "PORTC"},   {0x008, "PORTD"},   {0x009, "PORTE"},
    {0x00A, "PCLATH"}, {0x00B, "INTCON"},  {0x00C, "PIR1"},    {0x00D, "PIR2"},    {0x00E, "TMR1L"},
    {0x00F, "TMR1H"},  {0x010, "T1CON"},   {0x011, "TMR2"},    {0x012, "T2CON"},   {0x013, "SSPBUF"},
    {0x014, "SSPCON"}, {0x015, "CCPR1L"},  {0x016, "CCPR1H"},  {0x017, "CCP1CON"}, {0x018, "RCSTA"},
    {0x019, "TXREG"},  {0x01A, "RCREG"},   {0x01B, "CCPR2L"},  {0x01C, "CCPR2H"},  {0x01D, "CCP2CON"},
    {0x01E, "ADRESH"}, {0x01F, "ADCON0"},
    {0x080, "INDF"},   {0x081, "OPTION_REG"}, {0x082, "PCL"},  {0x083, "STATUS"},  {0x084, "FSR"},
    {0x085, "TRISA"},  {0x086, "TRISB"},   {0x087, "TRISC"},   {0x088, "TRISD"},   {0x089, "TRISE"},
    {0x08A, "PCLATH"}, {0x08B, "INTCON"},  {0x08C, "PIE1"},    {0x08D, "PIE2"},    {0x08E, "PCON"},
    {0x091, "SSPCON2"}, {0x092, "PR2"},    {0x093, "SSPADD"},  {0x094, "SSPSTAT"}, {0x098, "TXSTA"},
    {0x099, "SPBRG"},  {0x09C, "CMCON"},   {0x09D, "CVRCON"},  {0x09E, "ADRESL"},  {0x09F, "ADCON1"},
    {0x100, "INDF"},   {0x101, "TMR0"},    {0x102, "PCL"},     {0x103, "STATUS"},  {0x104, "FSR"},
    {0x106, "PORTB"},  {0x10A, "PCLATH"},  {0x10B, "INTCON"},  {0x10C, "EEDATA"},  {0x10D, "EEADR"},
    {0x10E, "EEDATH"}, {0x10F, "EEADRH"},
    {0x180, "INDF"},   {0x181, "OPTION_REG"}, {0x182, "PCL"},  {0x183, "STATUS"},  {0x184, "FSR"},
    {0x186, "TRISB"},  {0x18A, "PCLATH"},  {0x18B, "INTCON"},  {0x18C, "EECON1"},  {0x18D, "EECON2"},
};

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // std::toupper is undefined for negative values, which a plain char above 0x7f can hold, hence
  // the casts.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// The instruction groups by their fixed bits: mask, match, mnemonic, operand form.
enum class Form { None, File, FileDest, Bit, Literal, Jump };
// A word belongs to a row when (word & mask) == match, so a match bit outside the mask would make
// the row unreachable.
struct Op {
  uint16_t mask, match;
  const char* mnemonic;
  Form form;
};
// Order matters where patterns overlap: 0x0064 fits clrwdt and also the tris row, whose mask
// covers 0x0064 to 0x0067, so clrwdt has to come first. The nop mask ignores bits 5 and 6, so
// 0x0020, 0x0040 and 0x0060 read as nop too.
constexpr Op OPS[] = {
    {0x3FFF, 0x0008, "return", Form::None},  {0x3FFF, 0x0009, "retfie", Form::None},
    {0x3FFF, 0x0063, "sleep", Form::None},   {0x3FFF, 0x0064, "clrwdt", Form::None},
    {0x3FFF, 0x0062, "option", Form::None},  {0x3FFC, 0x0064, "tris", Form::Literal},
    {0x3F9F, 0x0000, "nop", Form::None},     {0x3F80, 0x0080, "movwf", Form::File},
    {0x3FFF, 0x0103, "clrw", Form::None},    {0x3F80, 0x0180, "clrf", Form::File},
    {0x3F00, 0x0200, "subwf", Form::FileDest}, {0x3F00, 0x0300, "decf", Form::FileDest},
    {0x3F00, 0x0400, "iorwf", Form::FileDest}, {0x3F00, 0x0500, "andwf", Form::FileDest},
    {0x3F00, 0x0600, "xorwf", Form::FileDest}, {0x3F00, 0x0700, "addwf", Form::FileDest},
    {0x3F00, 0x0800, "movf", Form::FileDest},  {0x3F00, 0x0900, "comf", Form::FileDest},
    {0x3F00, 0x0A00, "incf", Form::FileDest},  {0x3F00, 0x0B00, "decfsz", Form::FileDest},
    {0x3F00, 0x0C00, "rrf", Form::FileDest},   {0x3F00, 0x0D00, "rlf", Form::FileDest},
    {0x3F00, 0x0E00, "swapf", Form::FileDest}, {0x3F00, 0x0F00, "incfsz", Form::FileDest},
    {0x3C00, 0x1000, "bcf", Form::Bit},      {0x3C00, 0x1400, "bsf", Form::Bit},
    {0x3C00, 0x1800, "btfsc", Form::Bit},    {0x3C00, 0x1C00, "btfss", Form::Bit},
    {0x3800, 0x2000, "call", Form::Jump},    {0x3800, 0x2800, "goto", Form::Jump},
    {0x3C00, 0x3000, "movlw", Form::Literal}, {0x3C00, 0x3400, "retlw", Form::Literal},
    {0x3F00, 0x3800, "iorlw", Form::Literal}, {0x3F00, 0x3900, "andlw", Form::Literal},
    {0x3F00, 0x3A00, "xorlw", Form::Literal}, {0x3E00, 0x3C00, "sublw", Form::Literal},
    {0x3E00, 0x3E00, "addlw", Form::Literal},
};

}  // namespace

std::span<const SpecialRegister> special_registers() { return REGISTERS; }

const char* special_register_name(uint16_t address) {
  for (const SpecialRegister& r : REGISTERS)
    if (r.address == address) return r.name;
  return nullptr;
}

std::optional<uint16_t> special_register_address(std::string_view name) {
  for (const SpecialRegister& r : REGISTERS)
    if (same_name(name, r.name)) return r.address;
  return std::nullopt;
}

// Example: 0x0BA0 in bank 0 matches decfsz; its low seven bits give register 0x20 and bit 7 is
// set, so without a symbol the text is "decfsz 0x20, f".
std::string disassemble(uint16_t word, uint16_t address, const Names& names, unsigned bank) {
  word &= 0x3FFF;
  const Op* op = nullptr;
  for (const Op& candidate : OPS)
    if ((word & candidate.mask) == candidate.match) {
      op = &candidate;
      break;
    }
  if (!op) return "dw " + hex(word);
  auto file = [&] {
    // The instruction holds seven register bits and the bank supplies the rest: register 0x05 in
    // bank 1 is 0x085, TRISA. A register without a name is shown by its seven-bit number, without
    // the bank.
    const uint16_t linear = uint16_t((bank & 3) * 128 + (word & 0x7F));
    // Calling an unset std::function throws, and a default Names has both unset, so each is tested
    // before use.
    std::string name = names.register_name ? names.register_name(linear) : "";
    if (name.empty() && special_register_name(linear)) name = special_register_name(linear);
    return name.empty() ? hex(word & 0x7F) : name;
  };
  std::string text = op->mnemonic;
  switch (op->form) {
    case Form::None: break;
    case Form::File: text += " " + file(); break;
    case Form::FileDest: text += " " + file() + ((word & 0x80) ? ", f" : ", w"); break;
    // The bit number sits in bits 7 to 9: 0x1683 is bsf on register 3 with bit 5.
    case Form::Bit: text += " " + file() + ", " + std::to_string((word >> 7) & 7); break;
    case Form::Literal: text += " " + hex(word & 0xFF); break;
    case Form::Jump: {
      // A jump carries eleven target bits; bits 11 and 12 come from the instruction's address. A
      // call to 0x005 placed at 0x0810 shows target 0x0805.
      const uint16_t target = uint16_t((address & 0x1800) | (word & 0x7FF));
      std::string name = names.label ? names.label(target) : "";
      char number[8];
      std::snprintf(number, sizeof number, "0x%03x", target);
      text += " " + (name.empty() ? std::string(number) : name);
      break;
    }
  }
  return text;
}

std::optional<uint8_t> file_operand(uint16_t word) {
  word &= 0x3FFF;
  // Below 0x0080 lie the control instructions, and 0x0100 to 0x017F is the range of CLRW; neither
  // has a register operand.
  const bool byte_oriented = (word & 0x3000) == 0 && word >= 0x0080 && !(word >= 0x0100 && word < 0x0180);
  const bool bit_oriented = (word & 0x3000) == 0x1000;
  if (!byte_oriented && !bit_oriented) return std::nullopt;
  return uint8_t(word & 0x7F);
}

bool general_purpose(uint16_t address) {
  // Example: 0x0A0 is bank 1, offset 0x20, and counts as RAM; 0x0F0 is bank 1, offset 0x70, and
  // does not. Addresses from 512 up lie past the four banks.
  const unsigned bank = address / 128, at = address % 128;
  if (address >= 512 || at < 0x20) return false;
  // Banks 1 to 3 end at 0x6f: their 0x70-0x7f is bank 0's, and bank 2 and 3 start at 0x10.
  return bank == 0 || at < 0x70;
}

}  // namespace pic14
