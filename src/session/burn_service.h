#pragma once
// The burn of one job on one emulator's session, for a front end that waits for its end
// (vuv-burn, a test): the rules that rest on the chip memory, the transfer, its stop rule and
// its commit point, and what the chip answered, in one call. The window reaches the same rules
// (judge_memory) and the same sender (make_transfers) on its own event loop.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "image/program_image.h"
#include "programming/burn_job.h"
#include "programming/burn_policy.h"
#include "programming/transfers.h"
#include "session/burn_rules.h"
#include "session/emulator_session.h"

namespace session {

struct BurnRequest {
  programming::BurnJob job;  // judged by the policy already (programming::judge_file)
  // Polled while the burn runs: true stops it before its first burn command; after that the
  // burn is finished (a position left half-written is spent for nothing). Empty: never.
  std::function<bool()> stop;
  std::function<void(int percent)> progress;  // may be empty
};

struct BurnOutcome {
  // Refused before anything was sent (refusal.refusal != none): the line says why.
  programming::Verdict refusal;
  // The transfer's end, when one started.
  std::optional<programming::TransferOutcome> transfer;
  // The status code with which the emulator or the chip refused or failed the burn; 0: none.
  uint8_t chip_code = 0;

  bool burned() const { return transfer && transfer->burned(); }
};

BurnOutcome burn(EmulatorSession& session, BurnRequest request);

// How a connection or a burn ended, as a front end without a window reports it: one result, its
// stable reason code (docs/cli.md; "" when burned) and its line (empty: the emulator's own last
// answer says it).
struct BurnReport {
  enum class Result { burned, refused, verify_failed, failed, held, timeout, cut_off, stopped };
  Result result = Result::failed;
  const char* code = "";
  std::string line;
};
// A connection that did not become ready; its report. (ready: a burned report, to be ignored.)
BurnReport report_of(Connection connection, uint8_t connect_code);
BurnReport report_of(const BurnOutcome& outcome);

// Runs fn on the thread the chip memory belongs to, and returns once it has run.
using OnMemoryThread = std::function<void(const std::function<void()>& fn)>;

// How a burn's start went: judged by the memory (kept, breakpoints changed, refused: nothing
// started), declined by the one asked, or started.
struct BurnStart {
  MemoryVerdict verdict;
  bool differs = false;  // the debugger wrote another program than the file's: nothing started
  bool started = false;
};

// What a debugger's program write named: its words, compared with the file the job was built
// from (the file may be another program, or a build older or newer than the debugger's).
struct WrittenProgram {
  std::span<const uint8_t> written;
  std::span<const uint8_t> file;
};

// The start of a burn for a front end that goes on serving its own events (the window): a
// debugger's write compared with the file (written: none for anyone else), the job judged by
// the emulator's memory, then ask() (empty: nobody is asked; false: declined),
// then the transfer on transfers with the front end's events. The memory learns the verified
// burn through on_memory_thread before events.completed runs.
BurnStart start_burn(ChipMemory& memory, programming::Transfers& transfers, programming::BurnJob job,
                     programming::TransferEvents events, const std::function<bool()>& ask,
                     const OnMemoryThread& on_memory_thread, const std::optional<WrittenProgram>& written = {});

// The job of a loaded image without breakpoints (nobody debugs there), for a front end without
// a debugger.
programming::BurnJob job_of(const image::ProgramImage& program, const std::string& path, programming::Requester requester);

}  // namespace session
