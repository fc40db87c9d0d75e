#pragma once
// A job on one emulator, as every front end runs it: connect, then one chip after another
// (the one in the socket at the start, then each the operator puts in), until stopped, the
// limit, or (once) one chip.

#include <functional>
#include <memory>
#include <string>

#include "line/job_line.h"
#include "programming/transfers.h"
#include "session/chip_memory.h"
#include "session/production_burn.h"
#include "usb/transport.h"

namespace line {

// An emulator found for the job, with the bus it is reached on.
struct Emulator {
  usb::DeviceInfo info;
  std::shared_ptr<usb::DeviceBus> origin;
  std::string name;
};

// What the loop tells its front end, from the loop's thread.
struct EmulatorEvents {
  // A line about the emulator rather than a chip: its store or connection failed (warning),
  // or the limit that ended it.
  std::function<void(const std::string& line, bool warning)> say;
  // Each chip's end (not the limit's, which is said).
  std::function<void(const session::ChipResult& chip)> chip;
};

enum class EmulatorEnd { stopped, once, limit, not_ready };

// Runs run's job on emulator (its own connection to the record store, its own session) on the
// calling thread until stop() holds, the limit is reached, or, without repeat, after one chip.
EmulatorEnd run_emulator(JobRun& run, const Emulator& emulator, session::ChipMemory& memory,
                         const programming::Timing& timing, bool repeat, const std::function<bool()>& stop,
                         const EmulatorEvents& events);

}  // namespace line
