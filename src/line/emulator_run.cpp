/*
 * Runs one job on one emulator in the calling thread. The record store is opened first and handed
 * to a JobLine, then the session connects, and the loop burns chip after chip through both. Store
 * and connection failures are told through say and end the run before any chip is tried.
 */
#include "line/emulator_run.h"

#include "session/emulator_session.h"

namespace line {

EmulatorEnd run_emulator(JobRun& run, const Emulator& e, session::ChipMemory& memory, const programming::Timing& timing,
                         bool repeat, const std::function<bool()>& stop, const EmulatorEvents& events) {
  std::unique_ptr<records::Store> store;
  if (!run.store_path.empty()) {
    records::Store::Opened opened = records::Store::open(run.store_path);
    if (!opened.store) {
      events.say(e.name + " " + opened.error, true);
      return EmulatorEnd::not_ready;
    }
    // An empty store path leaves store null, and JobLine then works without records.
    store = std::move(opened.store);
  }
  JobLine job_line(run, std::move(store));
  session::EmulatorSession emulator(e.origin, e.info, memory, timing);
  const session::Connection connection = emulator.connect();
  if (connection != session::Connection::ready) {
    const session::BurnReport report = session::report_of(connection, emulator.connect_code());
    events.say(e.name + " not ready: " + report.code + (report.line.empty() ? "" : "  " + report.line), true);
    return EmulatorEnd::not_ready;
  }
  // The chip in the socket at the start is the first; each later one is put in by the operator.
  for (bool first = true; !stop(); first = false) {
    // A false return means no chip to burn, so the run ends as stopped.
    if (!first && !emulator.wait_chip_inserted(stop)) break;
    session::ChipRequest request;
    request.stop = stop;
    const session::ChipResult chip = session::burn_chip(emulator, job_line, request);
    // Tested before events.chip, so a limit is told once, as a line, and not also as a chip's end.
    if (chip.limit) {
      events.say(e.name + " " + *chip.limit, false);
      return EmulatorEnd::limit;
    }
    events.chip(chip);
    if (!repeat) return EmulatorEnd::once;
  }
  return EmulatorEnd::stopped;
}

}  // namespace line
