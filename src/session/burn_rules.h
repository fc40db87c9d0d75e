#pragma once
// The rules of a burn that rest on what VUV knows of the emulator and its chip, the same for
// every front end: a debugger's write of the program the emulator holds is kept; one that
// changes only breakpoints sets and clears them and burns nothing; a position seen burned,
// refused as used or failing verification is refused, unless the burn is a retry of the very
// words whose verification failed there (the chip takes the same words again).

#include <optional>

#include "debug/breakpoint_marks.h"
#include "programming/burn_job.h"
#include "programming/burn_policy.h"
#include "session/chip_memory.h"

namespace session {

struct MemoryVerdict {
  enum class Kind { burn, kept, breakpoints_changed, refused };
  Kind kind = Kind::burn;
  debug::BreakpointChanges breakpoints;  // breakpoints_changed: what to set and clear
  programming::Verdict refusal;          // refused: position_used and its line
};

// The job's words, place and requester judged by the memory of the emulator it goes to. A
// breakpoint change is taken as the program the emulator now holds.
MemoryVerdict judge_memory(ChipMemory& memory, const programming::BurnJob& job);

}  // namespace session
