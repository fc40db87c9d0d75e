/*
 * Takes one chip through a production attempt: limit, blank check, serial number, burn, record.
 * The job is made twice, first without a number to learn the place and then with the reserved one
 * to get the words to burn. The number is reserved only after the blank check passes, so a chip
 * refused there never holds one. Once the limit check is passed, every way out goes through the
 * finish lambda, which hands the record and the number's fate to the line together.
 */
#include "session/production_burn.h"

#include <cstdio>

#include "i18n/i18n.h"
#include "platform/clock.h"
#include "programming/reasons.h"

namespace session {
namespace {

constexpr const char* NOT_BLANK = "不烧录: 仿真器%s中芯片的%s模式位置%d不是空片，不计数";
constexpr const char* BLANK_UNANSWERED = "不烧录: 仿真器%s没有回答空片检查，芯片未写入";
constexpr const char* NO_SERIAL = "不烧录: 没有序列号: %s";
constexpr const char* NO_JOB = "不烧录: %s";

// The translated format must keep the conversions in the order text, text, number, since the
// arguments are passed in that order. A missing b prints as empty text.
std::string printed(const char* format, const std::string& a, const char* b = nullptr, int c = 0) {
  char line[512];
  std::snprintf(line, sizeof line, i18n::tr(format), a.c_str(), b ? b : "", c);
  return line;
}

const char* result_name(BurnReport::Result result) {
  using R = BurnReport::Result;
  switch (result) {
    case R::burned: return "burned";
    case R::refused: return "refused";
    case R::verify_failed: return "verify_failed";
    case R::failed: return "failed";
    case R::held: return "held";
    case R::timeout: return "timeout";
    case R::cut_off: return "cut_off";
    case R::stopped: return "stopped";
  }
  return "failed";
}

}  // namespace

ChipResult burn_chip(EmulatorSession& session, ProductionLine& line, const ChipRequest& request) {
  using R = BurnReport::Result;
  ChipResult out;
  AttemptRecord& record = out.record;
  // The duration comes from the steady clock, so setting the system time during a burn does not
  // distort it.
  const auto started = std::chrono::steady_clock::now();
  record.time_utc = platform::utc_timestamp();
  record.emulator = session.name();
  // Leaves without calling line.finish: no attempt has begun, so none is recorded.
  if ((out.limit = line.limit_reached())) {
    out.report = {R::stopped, "limit_reached", *out.limit};
    return out;
  }
  // Ends the attempt: its record kept, its number consumed, given back or spent.
  const auto finish = [&](const std::optional<SerialReservation>& serial, SerialDisposition disposition) {
    // Reads out.report, which must be set before finish is called. A refusal with code "not_blank"
    // is recorded under that name, while one with "no_serial" stays "refused".
    record.result = out.report.result == R::refused && std::string_view(out.report.code) == "not_blank" ? "not_blank"
                                                                                                       : result_name(out.report.result);
    record.reason_code = out.report.code;
    record.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // A record that could not be kept shows only in recorded and record_error; the burn's own
    // report stays as it was.
    out.recorded = line.finish(serial, disposition, record, out.record_error);
    return out;
  };

  std::string error;
  // The job's own words first: the place every chip of the job goes to.
  const std::optional<programming::BurnJob> plain = line.job_for(std::nullopt, error);
  if (!plain) {
    out.report = {R::refused, "job_unusable", printed(NO_JOB, error)};
    return finish(std::nullopt, SerialDisposition::released);
  }
  // Filled in before the blank check, so that a refused chip's record still names its place.
  record.otp_size = plain->otp_size;
  record.position = plain->position();
  record.cksum = plain->cksum;

  // A programmed chip put back into a socket verifies again when the same words are burned over
  // them: only the blank check tells it from a new one.
  const auto check = request.blank_check ? request.blank_check : [&](uint16_t size, uint16_t offset) {
    return session.blank_check(size, offset);
  };
  switch (check(plain->otp_size, plain->burn_offset)) {
    case BlankAnswer::blank: break;
    case BlankAnswer::not_blank:
      // Marks the position as used, unless the memory already holds a burn or a failed
      // verification there.
      session.memory().found_programmed({plain->otp_size, plain->position()});
      out.report = {R::refused, "not_blank",
                    printed(NOT_BLANK, record.emulator, programming::mode_name(plain->otp_size), plain->position())};
      return finish(std::nullopt, SerialDisposition::released);
    case BlankAnswer::no_answer:
      out.report = {R::timeout, "timeout", printed(BLANK_UNANSWERED, record.emulator)};
      return finish(std::nullopt, SerialDisposition::released);
  }

  const std::optional<SerialReservation> serial = line.reserve(record.emulator, error);
  // No number with an empty error means a job without serialization, which goes on; only a reason
  // in error ends the attempt.
  if (!serial && !error.empty()) {
    out.report = {R::refused, "no_serial", printed(NO_SERIAL, error)};
    return finish(std::nullopt, SerialDisposition::released);
  }
  if (serial) {
    record.serial = serial->text;
    record.serial_index = serial->index;
  }
  std::optional<programming::BurnJob> job = line.job_for(serial, error);
  if (!job) {
    out.report = {R::refused, "job_unusable", printed(NO_JOB, error)};
    // Nothing has been sent to burn yet, so the number goes back for the next chip.
    return finish(serial, SerialDisposition::released);
  }
  // Replaces the checksum of the plain job, as the serial number is part of the words now. It is
  // read here because the job is moved away below.
  record.cksum = job->cksum;

  // Dropped so that an address recorded after this burn can only be its own.
  session.take_mismatch();  // an earlier burn's
  BurnRequest burn_request;
  burn_request.job = std::move(*job);
  burn_request.stop = request.stop;
  burn_request.progress = request.progress;
  const BurnOutcome outcome = burn(session, std::move(burn_request));
  out.report = report_of(outcome);
  if (out.report.result == R::verify_failed)
    if (const auto mismatch = session.take_mismatch()) record.verify_address = mismatch->address;
  // An outcome without a transfer counts as not committed, so its number is released. A
  // verification that fails after the commit makes it spent.
  const bool committed = outcome.transfer && outcome.transfer->committed;
  return finish(serial, outcome.burned() ? SerialDisposition::consumed
                        : committed      ? SerialDisposition::spent
                                         : SerialDisposition::released);
}

}  // namespace session
