#pragma once
// The stable reason codes the tools print as `reason` (docs/cli.md keeps the list): why a burn
// was refused or did not finish, taken from the burn rule's refusal, the transfer's outcome or
// the status code the chip answered with, never from a log line's text. One place, so that
// vuv-burn, vuv-dbg and vuv-image name the same fault alike.

#include <cstdint>
#include <string>

#include "programming/burn_policy.h"
#include "programming/transfers.h"

namespace programming {

// The refusals of the burn rule keep their own names ("bad_checksum", "no_position", ...).
inline const char* reason_code(Refusal refusal) { return refusal_code(refusal); }

// A download that did not burn: "timeout", "cut_off" (after the first burn command),
// "emulator_gone", "stopped", "chip_refused"; "" for burned.
const char* reason_code(const TransferOutcome& outcome);

// The chip's or the emulator's answer that refused or failed a burn, by its status code:
// "position_used", "config_mismatch", "blank_chip", "verify_failed", else "chip_refused".
const char* status_reason_code(uint8_t status_code);

// Around the burn itself.
inline constexpr const char* REASON_HELD = "held";                    // another program holds the emulator
inline constexpr const char* REASON_NOT_READY = "not_ready";          // the chip did not answer the connection as ready
inline constexpr const char* REASON_NO_EMULATOR = "no_emulator";      // none found, or none by the name given
inline constexpr const char* REASON_NO_CONNECTION = "no_connection";  // vuv-dbg: VUV's debugger port refused or closed
inline constexpr const char* REASON_BAD_ANSWER = "bad_answer";        // vuv-dbg: an answer that is no acknowledgement
inline constexpr const char* REASON_NOT_BURNED = "not_burned";        // vuv-dbg: VUV ended the write without a verified burn
inline constexpr const char* REASON_VERIFY_FAILED = "verify_failed";  // the chip read back other words than were burned
inline constexpr const char* REASON_TIMEOUT = "timeout";              // the other side stopped answering
inline constexpr const char* REASON_FAULT = "fault";                  // a fault of the tool's own

// The line of an outcome in the language chosen now: the time-out's step, the cut-off's warning,
// the emulator gone or the stop, without a line end; "" for burned and for a refusal the
// emulator's own answer explains.
std::string reason_line(const TransferOutcome& outcome);

// A status line as a reason: the line without the time the emulator took ("... ！346ms").
std::string without_elapsed(std::string line);

// A burn asked for while the emulator (named) is in its bootloader, which answers no burn
// command: refused at once rather than left to time out on the initialise command.
Verdict in_bootloader(const std::string& emulator);

}  // namespace programming
