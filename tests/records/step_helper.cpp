// A burn station's steps on a record store, without the burns: reserve, then consume, release
// or spend with the attempt's record, in a fixed pattern. Each step's line is printed (and
// flushed) only once the store has acknowledged it, so a test that kills this program at any
// moment knows what the store must still hold.
//   records_step_helper STORE JOB STATION EMULATOR [CYCLES | hold]
// CYCLES absent: until killed; hold: reserves one index and keeps it open until killed.
// Lines: "opened", "recovered N" per reservation found open, "reserved N", "consumed N",
// "released N", "spent N", "done"; exit 1 with the store's line on stderr when a step fails.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "records/record_store.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: records_step_helper STORE JOB STATION EMULATOR [CYCLES]\n");
    return 2;
  }
  const std::string job = argv[2], station = argv[3], emulator = argv[4];
  const bool hold = argc == 6 && std::string(argv[5]) == "hold";
  const long cycles = argc == 6 && !hold ? std::atol(argv[5]) : -1;
  auto say = [](const char* what, long long index) {
    std::printf(index < 0 ? "%s\n" : "%s %lld\n", what, index);
    std::fflush(stdout);
  };
  auto fail = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  };

  records::Store::Opened opened = records::Store::open(argv[1]);
  if (!opened.store) return fail(opened.error);
  for (const records::Reservation& r : opened.recovered) say("recovered", r.index);
  say("opened", -1);
  records::Store& store = *opened.store;
  for (long n = 0; cycles < 0 || n < cycles; ++n) {
    std::string error;
    std::optional<records::Reservation> reserved = store.reserve(job, station, emulator, &error);
    if (!reserved) return fail(error);
    say("reserved", reserved->index);
    while (hold) std::this_thread::sleep_for(std::chrono::hours(1));
    records::Record attempt;
    attempt.station = station;
    attempt.emulator = emulator;
    attempt.job_checksum = "c0ffee";
    attempt.file_sha256 = std::string(64, 'a');
    attempt.cksum = 0xe457;
    attempt.mode = "4K";
    attempt.duration_ms = n;
    attempt.serial = "SN" + std::to_string(reserved->index);
    // Every third attempt fails before the commit point, every fifth after it.
    const char* ended;
    records::Status status;
    if (n % 3 == 1) {
      attempt.outcome = "failed";
      attempt.reason_code = "not_ready";
      status = store.release(*reserved, attempt);
      ended = "released";
    } else if (n % 5 == 4) {
      attempt.outcome = "cut_off";
      attempt.reason_code = "cut_off";
      status = store.spend(*reserved, attempt);
      ended = "spent";
    } else {
      attempt.outcome = "burned";
      status = store.consume(*reserved, attempt);
      ended = "consumed";
    }
    if (!status) return fail(status.error);
    say(ended, reserved->index);
  }
  say("done", -1);
  return 0;
}
