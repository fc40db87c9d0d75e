#pragma once
// A production job: one file, the mode and position it must decode to, its serial numbers, the
// limit, the station and the record store, pinned by the file's SHA-256 and the job's own
// checksum, which the operator confirms before the first chip. A job loads whole or not at
// all: every doubt about what it would burn refuses it with one plain line (docs/production.md
// gives the format). Plain data; any thread, one job per caller.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image/image_buffer.h"
#include "image/program_image.h"
#include "production/serial.h"

namespace production {

// The one format version this program reads and writes.
inline constexpr int JOB_VERSION = 1;
// A job file is a few hundred bytes; anything much larger is not one.
inline constexpr size_t MAX_JOB_FILE_BYTES = 1024 * 1024;
// One number a line: a million numbers of 16 digits.
inline constexpr size_t MAX_SERIAL_LIST_BYTES = 32 * 1024 * 1024;

struct Job {
  // As the job file writes them.
  std::string hex_path;  // relative to the job file's folder, or absolute ('/' separators)
  std::string hex_sha256;
  std::string mode;  // "8K", "4K", "2K", "1K"
  int position = 0;
  Serialization serial;
  std::optional<uint64_t> limit;  // chips to pass; none: no limit
  std::string station;
  std::string records;        // the record store, as hex_path; empty: none named
  std::string password_hash;  // empty: the job has no engineer's password
  std::string checksum;       // 8 hex digits over all of the above

  // What load_job found.
  std::string path;          // the job file, as given
  std::string hex_file;      // hex_path from the job file's folder
  std::string records_file;  // records from the job file's folder; empty when none is named
  std::shared_ptr<const image::ImageBuffer> image;  // the file's image as loaded and checked
  uint16_t otp_size = 0, burn_offset = 0;
  uint16_t cksum = 0;  // of the download without a serial number
};

struct JobLoad {
  Job job;  // when the job loaded; else what was read of it before the refusal, nothing to burn by
  std::string error;  // one plain line in the language chosen now; empty when the job loaded

  bool ok() const { return error.empty(); }
};

// The job's checksum: the first 32 bits of the SHA-256 of its fields in canonical form (sorted
// keys, no spaces, the checksum left out), as 8 upper-case hex digits. Layout and spacing of the
// file take no part; every value does.
std::string job_checksum(const Job& job);
// Whether typed is the checksum's last four digits (either case, spaces around ignored): what
// the operator types to confirm the job before its first chip.
bool confirms_checksum(const Job& job, std::string_view typed);

// Reads the job at path (UTF-8) and checks it whole: format, version, checksum, the HEX file's
// SHA-256, the mode and position it decodes to, the burn rule, the serialization.
JobLoad load_job(const std::string& path);

// Whether text is the job's password. False for a job without one.
bool check_password(const Job& job, const std::string& text);

// What the engineer chooses beside the loaded file.
struct JobSettings {
  Serialization serial;  // list_path: the list file (relative to the current folder, or absolute)
  std::optional<uint64_t> limit;
  std::string station;
  std::string records;   // the store's path; empty: none
  std::string password;  // in clear; only its hash is written; empty: no password
};

// Writes a job for the file at hex_path as loaded holds it (the window's "write a job from what
// it has loaded"), with settings. The job is loaded back from what was written before it takes
// job_path's place, so a job that load_job would refuse is never written; neither is one for a
// file that changed since loaded read it.
JobLoad write_job(const std::string& job_path, const std::string& hex_path, const image::ProgramImage& loaded,
                  const JobSettings& settings);

}  // namespace production
