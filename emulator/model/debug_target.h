#pragma once
// The debug target: the program the emulator runs, its data memory (four banks of 128 bytes,
// 0x70-0x7F of every bank being one common area), the hardware stack as the host sees it
// (16 bytes), WREG, the program counter, breakpoints and the run state. The instruction set is
// behind the Core interface; PlaceholderCore stands in until a real core exists.
// Not thread-safe: the device calls it under its state lock, from a host's call or from its
// run thread.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/report.h"

namespace emu {

struct TargetState {
  static constexpr int PROGRAM_WORDS = 8192;
  static constexpr int DATA_BYTES = 512;
  static constexpr int STACK_BYTES = 16;

  std::array<uint16_t, PROGRAM_WORDS> program;  // 14-bit words as downloaded
  std::bitset<PROGRAM_WORDS> breakpoints;
  std::array<uint8_t, STACK_BYTES> stack{};
  uint8_t wreg = 0;
  uint16_t pc = 0;

  TargetState() { program.fill(0x3FFF); }
  // addr is bank * 128 + register; out-of-range addresses read 0 and write nothing.
  uint8_t read_data(int addr) const;
  void write_data(int addr, uint8_t value);

private:
  std::array<uint8_t, DATA_BYTES> data_{};
};

// The instruction-set core. Called with the device's state lock held; step executes one
// instruction, reset puts the target in its power-on state.
class Core {
public:
  virtual ~Core() = default;
  virtual void reset(TargetState& state) = 0;
  virtual void step(TargetState& state) = 0;
};

// PLACEHOLDER until an instruction-set core exists: each step only moves the program counter
// on by one word (wrapping at the end of program memory), so a run stops at the next
// breakpoint in address order. Registers, stack and WREG change only by the host's writes.
class PlaceholderCore : public Core {
public:
  void reset(TargetState& state) override;
  void step(TargetState& state) override;
};

// Where each register reply puts the bytes of data memory: code 1 (special registers) and
// code 2 (general-purpose) blocks, each a block offset and up to two runs of data bytes.
struct RegisterRun {
  uint8_t data_from;
  uint16_t address;
  uint8_t length;
};
struct RegisterBlock {
  uint8_t code;
  uint16_t offset;
  RegisterRun runs[2];
};
extern const std::array<RegisterBlock, 12> REGISTER_BLOCKS;

class DebugTarget {
public:
  explicit DebugTarget(std::unique_ptr<Core> core);

  // A debug command (0x0A-0x17; missing bytes count as 0). Appends its replies; false for a
  // code that is not a debug command.
  bool command(const uint8_t* bytes, int count, std::vector<Report>& replies);
  // The run thread's turn: at most `steps` instructions. Appends reply 11 and stops when the
  // program counter reaches a breakpoint.
  void run_slice(int steps, std::vector<Report>& replies);
  bool running() const { return running_; }
  void halt() { running_ = false; }

  // A downloaded block: words at program address `address`; bit 14 marks a breakpoint.
  void load(int address, const uint16_t* words, int count);
  void clear_breakpoints() { state_.breakpoints.reset(); }
  void reset();

  const TargetState& state() const { return state_; }

private:
  void register_replies(std::vector<Report>& replies) const;
  void start_running(bool stop_at_current);

  std::unique_ptr<Core> core_;
  TargetState state_;
  bool running_ = false;
  bool leave_current_ = false;  // the run starts on a breakpoint it must not stop at
};

}  // namespace emu
