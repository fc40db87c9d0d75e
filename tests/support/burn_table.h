#pragma once
// One table of every refusal and every outcome of a burn, with the front ends that can reach
// each: the window's burn button, a debugger's program write, vuv-burn as a process, and a
// front end on the burn service. The window's front ends run it on the test event loop
// (tests/app), vuv-burn against vuv-emu (tests/tools), the service's against an in-process
// emulator (tests/session): the same rows, so that every front end decides and reports a burn alike.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "programming/burn_policy.h"
#include "programming/transfers.h"

namespace burn_table {

using programming::Refusal;
using Kind = programming::TransferOutcome::Kind;

// SERVICE: a front end written in a test against the burn service alone (tests/session).
enum Front : unsigned { BUTTON = 1, DEBUGGER = 2, BATCH = 4, SERVICE = 8 };

// The seed of every row's program (test_support::program_words).
inline constexpr uint32_t SEED = 80;

struct Row {
  const char* name;
  std::string (*file)();  // the HEX file's text
  const char* scenario;   // the emulator's
  unsigned fronts;        // the front ends that can reach the row
  Refusal refusal;        // none: the burn starts and ends with kind
  Kind kind;
  bool committed;         // the first burn command had gone out
  char reply;             // the debugger's answer value
  int exit_status;        // vuv-burn's
  const char* burn_word;  // vuv-burn's reason_code in its JSON (its result when burned)
  bool burned_before;     // the same position burned on this connection first
  // The program words the file holds from word 0, which a debugger writes (its first 4,096);
  // nullptr: the seed's program.
  std::vector<uint16_t> (*words)() = nullptr;
};

// The words a debugger writes for the row's file: its first 4,096.
std::vector<uint16_t> debugger_image(const Row& row);

struct Case {
  const Row* row;
  Front front;
};
inline void PrintTo(const Case& c, std::ostream* out) { *out << c.row->name << " through front end " << unsigned(c.front); }

// Every row with each of the given front ends that can reach it.
std::vector<Case> cases(unsigned fronts);
// A test name: the row's and the front end's.
std::string case_name(const Case& c);

}  // namespace burn_table
