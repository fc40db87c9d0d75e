/*
 * Supplies a burn with its permission, serial number, data and record, for one emulator of a job.
 * A chip's path is limit_reached, reserve, job_for, then finish, and two members carry state along
 * it: counted_ marks a place taken in the shared in_flight count, held_ keeps the store's
 * reservation. finish settles both, so a chip admitted by limit_reached must reach it or its place
 * stays taken for all emulators of the job.
 */
#include "line/job_line.h"

#include <filesystem>

#include "platform/paths.h"

#include "i18n/i18n.h"
#include "image/download_buffer.h"
#include "programming/burn_job.h"

namespace line {
namespace {
constexpr const char* LIMIT_REACHED = "已有%llu片通过，达到作业的上限%llu片，作业结束";

// The format is translated before use, so a catalogue entry must keep both %llu in the same order;
// text beyond 255 bytes is cut.
std::string printed(const char* format, unsigned long long a, unsigned long long b) {
  char text[256];
  std::snprintf(text, sizeof text, i18n::tr(format), a, b);
  return text;
}
}  // namespace

std::string job_name(const std::string& job_path) {
  // stem drops the folder and the last extension only: "jobs/a.b.json" gives "a.b".
  return platform::utf8_path(platform::native_path(job_path).stem());
}

JobLine::JobLine(JobRun& run, std::unique_ptr<records::Store> store) : run_(run), store_(std::move(store)) {}

uint64_t JobLine::passed() const {
  if (!store_) return 0;
  for (const records::Counters& c : store_->counters(records::By::job, run_.name))
    if (c.job == run_.name) return uint64_t(c.burned);
  return 0;
}

std::optional<std::string> JobLine::limit_reached() {
  if (!run_.job.limit) return std::nullopt;
  // The check and the increment stay under one lock; otherwise two emulators could both take the
  // last place. With a limit of 100, 98 passed and 1 in flight, 99 < 100 admits this chip; the
  // next one sees 100 and is refused.
  std::lock_guard lock(run_.limit_mutex);
  const uint64_t done = passed();
  // Chips on their way in other sockets count as passing: the limit is never overshot.
  if (done + uint64_t(run_.in_flight.load()) < *run_.job.limit) {
    ++run_.in_flight;
    counted_ = true;
    return std::nullopt;
  }
  return printed(LIMIT_REACHED, (unsigned long long)done, (unsigned long long)*run_.job.limit);
}

std::optional<session::SerialReservation> JobLine::reserve(const std::string& emulator, std::string& error) {
  held_.reset();
  // No number is also the normal result for a job without serials: error is left untouched here,
  // while the failures below report through it.
  if (run_.job.serial.source == production::SerialSource::none) return std::nullopt;
  if (!store_) {
    error = "no record store";
    return std::nullopt;
  }
  std::optional<records::Reservation> reservation = store_->reserve(run_.name, run_.job.station, emulator, &error);
  if (!reservation) return std::nullopt;
  const production::SerialNumber number = production::serial_for(run_.job.serial, uint64_t(reservation->index));
  if (!number.ok()) {
    error = number.error;
    // The store has already given out this index, and held_ is not set yet, so finish could not
    // settle it; it is released here.
    store_->release(*reservation);
    return std::nullopt;
  }
  held_ = reservation;
  return session::SerialReservation{reservation->index, number.text};
}

std::optional<programming::BurnJob> JobLine::job_for(const std::optional<session::SerialReservation>& serial,
                                                     std::string& error) {
  const production::Job& job = run_.job;
  if (!job.image) {
    error = "the job's file is not loaded";
    return std::nullopt;
  }
  programming::BurnJob burn;
  burn.file = programming::stamp_file(job.hex_file);
  burn.otp_size = job.otp_size;
  burn.burn_offset = job.burn_offset;
  burn.requester = programming::Requester::batch;
  // Without a serial the job's image is used as loaded, with no breakpoint on any of the program
  // words.
  if (!serial) {
    const std::array<uint8_t, image::PROGRAM_WORDS> no_breakpoints{};
    burn.cksum = image::build_download_buffer(*job.image, no_breakpoints, burn.buffer);
    return burn;
  }
  // The number is worked out again from the reserved index, not taken from the reservation's text.
  const production::SerialNumber number = production::serial_for(job.serial, uint64_t(serial->index));
  if (!number.ok()) {
    error = number.error;
    return std::nullopt;
  }
  const production::SerializedImage serialized = production::apply_serial(*job.image, number);
  burn.buffer = *serialized.download;
  burn.cksum = serialized.cksum;
  return burn;
}

records::Record JobLine::record_of(const session::AttemptRecord& attempt) const {
  records::Record r;
  r.time = attempt.time_utc;
  r.station = run_.job.station;
  r.emulator = attempt.emulator;
  r.job = run_.name;
  r.job_checksum = run_.job.checksum;
  r.file_sha256 = run_.job.hex_sha256;
  r.cksum = attempt.cksum;
  r.mode = programming::mode_name(attempt.otp_size);
  r.position = attempt.position;
  r.serial = attempt.serial;
  r.serial_index = attempt.serial_index;
  r.outcome = attempt.result;
  r.reason_code = attempt.reason_code;
  if (attempt.verify_address) r.verify_address = *attempt.verify_address;
  r.duration_ms = attempt.duration_ms;
  return r;
}

bool JobLine::finish(const std::optional<session::SerialReservation>& serial, session::SerialDisposition disposition,
                     const session::AttemptRecord& attempt, std::string& error) {
  // Only a chip that was counted gives its place back; in a job without a limit counted_ stays
  // false.
  if (counted_) {
    --run_.in_flight;
    counted_ = false;
  }
  if (!store_) return true;
  const records::Record record = record_of(attempt);
  records::Status status;
  // Without a reservation to settle, the attempt is still recorded; otherwise the record goes in
  // with the call that settles the number.
  if (!serial || !held_) {
    status = store_->add(record);
  } else {
    switch (disposition) {
      case session::SerialDisposition::consumed: status = store_->consume(*held_, record); break;
      case session::SerialDisposition::spent: status = store_->spend(*held_, record); break;
      case session::SerialDisposition::released: status = store_->release(*held_, record); break;
    }
  }
  // Dropped even when the store call failed; the caller learns of that from error and the false
  // return.
  held_.reset();
  error = status.error;
  return bool(status);
}

}  // namespace line
