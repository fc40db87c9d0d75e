#pragma once
// The emulator's command set as the host names it (docs/usb-protocol.md, sections 2.3 and
// 2.4), and the values of the handshake byte op_state through which the report receiver tells
// a waiting sender what the emulator answered. The virtual emulator keeps its own reading of
// the protocol; this header is the host's.

#include <array>
#include <cstdint>

namespace usb {

// USBIO_QEN_IAP codes: the link and the bootloader.
enum class IapCode : uint8_t {
  ProgramFlashBlock = 5,  // program the 0x800 bytes received at flash address w1 (checksum w3)
  EndFlashTransfer = 6,   // end of a firmware transfer: w2 the file length, w3 its checksum
  LeaveBootloader = 7,    // start the new firmware
  Connected = 8,          // the host has connected; answered by the firmware version
  EnterBootloader = 9,    // firmware download mode
};

// USBIO_QEN_WRITE codes of a program download, answered by status reports.
enum class OtpCommand : uint8_t {
  Init = 0x18,       // initialise the OTP chip (start of a download)
  Burn = 0x19,       // burn the block received as OTP data: A (2), L (2)
  BurnInfo = 0x1A,   // burn the information block: A, L of the last Burn
  BlankCheck = 0x1B, // is a position blank: its first word (2), its words (2); status 5 or 4
};

template <typename Code>
constexpr uint8_t byte_of(Code code) {
  return static_cast<uint8_t>(code);
}

// The USBIO_QEN_WRITE bytes that ask whether the place [first_word, first_word + words) is
// blank (a position of the file's mode: 0x0C00 and 0x0400 for 1K position 3, 0 and 0x2000 for
// 8K), low bytes first.
constexpr std::array<uint8_t, 5> blank_check_command(uint16_t first_word, uint16_t words) {
  return {byte_of(OtpCommand::BlankCheck), uint8_t(first_word), uint8_t(first_word >> 8), uint8_t(words),
          uint8_t(words >> 8)};
}

// Status codes the emulator sends unasked as the operator puts a chip into the socket or takes
// it out.
inline constexpr uint8_t CHIP_INSERTED = 50;
inline constexpr uint8_t CHIP_REMOVED = 51;

// op_state: a sender sets the step it waits on, the receiver the emulator's answer.
enum OpState : uint8_t {
  OP_UNCHANGED = 0,   // a status row that leaves op_state alone
  FLASH_OK = 1,       // a firmware block or the transfer's end accepted
  FLASH_WAIT = 2,     // a firmware sender waits
  FLASH_FAILED = 3,   // the bootloader refused (erase, program, verify, checksum)
  OTP_WAIT_INIT = 4,  // a download waits on Init
  OTP_WAIT_BURN = 5,  // a download waits on Burn or BurnInfo
  OTP_FAILED = 6,     // the chip refused or failed verification
  OTP_OK = 7,         // the step succeeded
};

}  // namespace usb
