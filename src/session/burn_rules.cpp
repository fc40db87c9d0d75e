#include "session/burn_rules.h"

#include "image/download_buffer.h"
#include "image/image_buffer.h"

namespace session {

MemoryVerdict judge_memory(ChipMemory& memory, const programming::BurnJob& job) {
  MemoryVerdict verdict;
  const auto& verified = memory.verified();
  if (job.answers_debugger() && verified) {
    // Whatever the debugger did since (another debugger that left without running the target,
    // say), only a burn changes the program memory: burning it again would meet a used position.
    if (job.buffer.bytes == verified->bytes) {
      verdict.kind = MemoryVerdict::Kind::kept;
      return verdict;
    }
    if (auto marks = debug::breakpoint_changes(verified->bytes, job.buffer.bytes, image::PROGRAM_WORDS, image::DOWNLOAD_CKSUM_WORD)) {
      memory.set_verified(job.buffer);
      verdict.kind = MemoryVerdict::Kind::breakpoints_changed;
      verdict.breakpoints = std::move(*marks);
      return verdict;
    }
  }
  const ChipPlace place{job.otp_size, job.position()};
  // A position seen written would end up holding two programs.
  if (const ChipMemory::Record* seen = memory.seen(place); seen && !memory.retry_of_failed(place, job.buffer)) {
    const bool earlier = memory.from_earlier_connection(*seen);
    verdict.kind = MemoryVerdict::Kind::refused;
    verdict.refusal = programming::position_seen(job, ChipMemory::seen_text(seen->seen), earlier ? seen->at.c_str() : nullptr);
  }
  return verdict;
}

}  // namespace session
