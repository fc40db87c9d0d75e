#pragma once
// What a virtual emulator starts with and which faults it shows: read from a scenario file
// (ini-like, see docs/virtual-emulator.md) and from vuv-emu's flags, both through the same
// setters so that a value means the same wherever it is written.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/otp_chip.h"
#include "model/report.h"

namespace emu {

// The steps at which a fault can answer in place of the device.
enum class Step { Connect, OtpInit, Block, Info, BootBlock, BootClose, BlankCheck };

// silent: the step is not carried out and nothing is sent; otherwise the step is not carried
// out and `status` is sent (after the step's write report when it is a verification status).
struct FaultAction {
  bool silent = false;
  uint8_t status = 0;
};

// Which of the chips put into the socket one after another have a property: those listed, and
// every `every`-th. Chips are numbered from 1, the chip the device starts with (or, when it
// starts with none, the first one inserted).
struct ChipRhythm {
  std::vector<int> chips;
  int every = 0;  // 0: none by rhythm
  bool has(int number) const;
};

struct Scenario {
  FirmwareVersion firmware;
  std::optional<FirmwareVersion> updated_firmware;  // what the device reports after an update
  int report_time_ms = 0;
  uint32_t clock_hz = 0;  // the target's clock for runs (four clocks a cycle); 0: unpaced

  bool chip_present = true;
  std::optional<OtpMode> chip_mode;
  std::vector<int> chip_positions;
  std::optional<ConfigWords> chip_config;
  std::string chip_file;  // keeps the chip between runs; empty for none

  // The chips that follow one another in the socket (a production run's rehearsal).
  ChipRhythm fail_verify;         // chips with a cell that does not program...
  uint16_t fail_verify_word = 0;  // ...at this program word
  ChipRhythm not_blank;           // chips that come burned (8K, every word programmed to 0)
  std::string keep_removed;       // a folder that keeps each removed chip as a chip file; empty: none
  int swap_after_ms = 0;          // the operator swaps a chip this long after it is done; 0: never
  std::string stimulus_file;  // drives the target's pins; empty for none
  std::string vcd_file;       // the waveform trace of its pins; empty for none

  bool refuse_open = false;
  bool fail_uart = false;
  bool fail_connect = false;
  std::map<std::pair<Step, int>, FaultAction> faults;  // number 0 for steps that have none
  int unplug_after_pieces = 0;                         // 0: never

  const FaultAction* fault(Step step, int number = 0) const;
};

// Reads a scenario file. Relative chip-file paths are taken from the scenario's folder. On
// failure returns false with "FILE:LINE: reason" in *error.
bool load_scenario(const std::string& path, Scenario& scenario, std::string* error);
// The same from text; `origin` names it in messages.
bool parse_scenario(std::string_view text, std::string_view origin, Scenario& scenario, std::string* error);

// One setting: section and key as in the file. False with a reason in *error.
bool apply_setting(Scenario& scenario, std::string_view section, std::string_view key, std::string_view value,
                   std::string* error);

// A vuv-emu flag that sets part of the scenario (see docs/virtual-emulator.md), or nullptr.
struct ScenarioFlag {
  std::string_view flag;
  std::string_view section;
  std::string_view key;          // empty: the value is "KEY=VALUE" for the section
  std::string_view fixed_value;  // empty: the flag takes a value
  std::string_view help;
};
const ScenarioFlag* find_scenario_flag(std::string_view flag);
const std::vector<ScenarioFlag>& scenario_flags();

// The number-th chip of the scenario's socket as it is inserted: blank, with the defects and
// burns its [chips] settings give that number.
OtpChip scenario_chip(const Scenario& scenario, int number);

// Checks the settings against each other (positions without a mode, positions the mode does
// not have) and builds the chip the device starts with: the chip file's when it exists,
// otherwise the one the settings describe.
bool build_chip(const Scenario& scenario, OtpChip& chip, std::string* error);

}  // namespace emu
