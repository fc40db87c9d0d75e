#pragma once
// A production job's line on one emulator: the job file's words and serial numbers, the record
// store's reservations and records, behind the one interface the burn service burns a chip of a
// job through (session::ProductionLine). Every front end that runs a job (vuv-burn, the window)
// makes one per emulator.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "production/job.h"
#include "records/record_store.h"
#include "session/production_burn.h"

namespace line {

// What all emulators of one job share: the job, the store's path and the chips on their way, so
// that the limit holds across sockets.
struct JobRun {
  production::Job job;
  std::string name;         // the job's name in the records: its file name without the folder
  std::string store_path;   // empty: no records (and no serial numbers, which need them)
  std::atomic<int> in_flight{0};  // chips with a number reserved and no end yet
  std::mutex limit_mutex;
};

// The job's name in the records and reservations: the job file's name, without its folder and
// extension (two stations with the same job file share its numbers through a shared store).
std::string job_name(const std::string& job_path);

class JobLine : public session::ProductionLine {
public:
  // store: this emulator's connection to the record store (null when the job keeps none).
  JobLine(JobRun& run, std::unique_ptr<records::Store> store);

  std::optional<std::string> limit_reached() override;
  std::optional<session::SerialReservation> reserve(const std::string& emulator, std::string& error) override;
  std::optional<programming::BurnJob> job_for(const std::optional<session::SerialReservation>& serial,
                                              std::string& error) override;
  bool finish(const std::optional<session::SerialReservation>& serial, session::SerialDisposition disposition,
              const session::AttemptRecord& record, std::string& error) override;

private:
  records::Record record_of(const session::AttemptRecord& attempt) const;
  uint64_t passed() const;

  JobRun& run_;
  std::unique_ptr<records::Store> store_;
  std::optional<records::Reservation> held_;  // the store's reservation behind the number reserved
  bool counted_ = false;                      // this chip counts in run_.in_flight
};

}  // namespace line
