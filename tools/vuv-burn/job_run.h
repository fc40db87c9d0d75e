#pragma once
// vuv-burn's production job: every emulator burns the job's chips through the burn service,
// each with its own serial number and record, until the limit, Ctrl+C or (without --repeat)
// one chip each; and the record store's export.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "line/emulator_run.h"
#include "usb/transport.h"

namespace burn_tool {

// An emulator vuv-burn found, with the bus it is reached on.
using Emulator = line::Emulator;

struct JobOptions {
  std::string job_path;
  std::string confirm;   // the job checksum's last four digits, as the operator typed them
  bool repeat = false;   // keep burning as chips are put into the sockets
  bool json = false;
  std::string log_file;  // every line also appended here
  cli::Verbosity verbosity = cli::Verbosity::normal;
};

// Runs the job on emulators; returns the exit status. stop: Ctrl+C was pressed.
int run_job(const JobOptions& options, const std::vector<Emulator>& emulators, const std::function<bool()>& stop);

// vuv-burn --make-job JOB FILE [...]: writes a job for FILE; the exit status.
int make_job_main(int argc, char** argv);

// The SHA-256 of the file's bytes (64 lower-case hex digits); empty when it cannot be read.
std::string file_sha256(const std::string& path);

// Writes every record of the store at path to standard output as csv or jsonl; the exit status.
int export_records(const std::string& path, const std::string& format);

}  // namespace burn_tool
