#pragma once
// One chip of a production job on one emulator, for every front end that burns a job: the
// blank check, the serial number reserved before the first burn command and written into the
// chip's words, the burn through the burn service, and the attempt's record, in one call. What
// keeps the numbers and the records (the record store) and what makes a chip's words from the
// job (the job file, its serialization) sit behind ProductionLine, so that this rule is written
// once and knows no file format or database.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "programming/burn_job.h"
#include "session/burn_service.h"
#include "session/emulator_session.h"

namespace session {

// A serial number held for one attempt: reserved durably before the first burn command.
struct SerialReservation {
  int64_t index = 0;  // the job's n-th number
  std::string text;   // as written into the chip and shown
};

// How an attempt leaves its serial number.
enum class SerialDisposition {
  consumed,  // the chip burned and verified: the number is the chip's
  released,  // nothing reached the chip (refused, or failed before the first burn command): the next chip takes it
  spent,     // the chip was partly written: recorded with the number, never given again
};

// One attempt, as the record store keeps it.
struct AttemptRecord {
  std::string time_utc;  // ISO 8601, when the attempt began
  std::string emulator;
  std::string serial;          // empty without serialization or when none was reserved
  std::optional<int64_t> serial_index;
  uint16_t otp_size = 0;
  int position = 0;
  uint16_t cksum = 0;          // of the words burned, the serial number's included
  std::string result;          // "burned", "refused", "not_blank", "verify_failed", "failed", "timeout", "cut_off", "stopped"
  std::string reason_code;     // docs/cli.md's stable codes; empty when burned
  std::optional<uint16_t> verify_address;  // the word that failed verification
  int64_t duration_ms = 0;
};

// What a job gives the burn of each chip. Implemented over the job file and the record store.
class ProductionLine {
public:
  virtual ~ProductionLine() = default;
  // The limit of chips to pass reached: no further chip starts. The line that names it.
  virtual std::optional<std::string> limit_reached() = 0;
  // Reserves the next serial number for a chip in emulator (durably, before anything is sent).
  // Without serialization: a reservation-less attempt (nullopt, empty error). On a failure:
  // nullopt and the reason in error (numbers exhausted, the store unusable).
  virtual std::optional<SerialReservation> reserve(const std::string& emulator, std::string& error) = 0;
  // The burn of the job's file with the reserved number written in (none: the file's words).
  // nullopt and the reason in error when it cannot be made.
  virtual std::optional<programming::BurnJob> job_for(const std::optional<SerialReservation>& serial,
                                                      std::string& error) = 0;
  // The attempt's end, kept before this returns: false and the reason in error when the store
  // could not keep it.
  virtual bool finish(const std::optional<SerialReservation>& serial, SerialDisposition disposition,
                      const AttemptRecord& record, std::string& error) = 0;
};

struct ChipRequest {
  std::function<bool()> stop;
  std::function<void(int percent)> progress;
  // Asks the emulator whether the job's position is blank. Empty: the emulator's session asks.
  std::function<BlankAnswer(uint16_t otp_size, uint16_t burn_offset)> blank_check;
};

struct ChipResult {
  BurnReport report;     // result, reason code and line, as every front end reports a burn
  AttemptRecord record;  // as kept (time, serial, result, reason, duration)
  bool recorded = false; // the record store kept it
  std::string record_error;
  std::optional<std::string> limit;  // the limit was reached before this chip: nothing started
};

// Burns one chip of the job in session's emulator: refused as "not blank" when its position is
// not, never counted; the serial number consumed only by a chip burned and verified, released
// by one that failed before its first burn command, spent by one that failed after it.
ChipResult burn_chip(EmulatorSession& session, ProductionLine& line, const ChipRequest& request);

}  // namespace session
