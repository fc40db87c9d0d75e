#pragma once
// The debug target: the debug commands and their replies, breakpoints and the run state, over
// a Core that holds the program, the data memory (four banks of 128 bytes), the hardware stack
// as the host sees it (16 bytes), WREG and the program counter. PlaceholderCore stands in
// until an instruction-set core exists.
// Not thread-safe: the device calls it under its state lock, from a host's call or from its
// run thread.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/report.h"

namespace emu {

// A copy of the target's state for tests and tools.
struct TargetState {
  static constexpr int PROGRAM_WORDS = 8192;
  static constexpr int DATA_BYTES = 512;
  static constexpr int STACK_BYTES = 16;

  std::array<uint16_t, PROGRAM_WORDS> program{};
  std::bitset<PROGRAM_WORDS> breakpoints;
  std::array<uint8_t, DATA_BYTES> data{};  // bank * 128 + register, as read through the core
  std::array<uint8_t, STACK_BYTES> stack{};
  uint8_t wreg = 0;
  uint16_t pc = 0;
};

// The instruction-set core: it owns the target's program memory, data memory, stack, WREG and
// program counter. Called with the device's state lock held, by one thread at a time.
// Addresses: program words 0-8191; data bank * 128 + register, 0-511 (others read 0 and
// write nothing); the stack as the 16 bytes the host sees.
class Core {
public:
  virtual ~Core() = default;
  // Power-on state; the program stays.
  virtual void reset() = 0;
  // One instruction.
  virtual void step() = 0;
  virtual uint16_t pc() const = 0;
  virtual uint8_t wreg() const = 0;
  virtual uint8_t read_data(int address) const = 0;
  virtual void write_data(int address, uint8_t value) = 0;
  virtual std::array<uint8_t, TargetState::STACK_BYTES> stack_view() const = 0;
  virtual void write_stack_view(int index, uint8_t value) = 0;
  virtual uint16_t program_word(int address) const = 0;
  virtual void load_program_word(int address, uint16_t word) = 0;
};

// PLACEHOLDER until an instruction-set core exists: each step only moves the program counter
// on by one word (wrapping at the end of program memory), so a run stops at the next
// breakpoint in address order. Data memory is plain bytes with 0x70-0x7F of every bank one
// common area; registers, stack and WREG change only by the host's writes.
class PlaceholderCore : public Core {
public:
  PlaceholderCore() { program_.fill(0x3FFF); }
  void reset() override { pc_ = 0; }
  void step() override { pc_ = uint16_t((pc_ + 1) % TargetState::PROGRAM_WORDS); }
  uint16_t pc() const override { return pc_; }
  uint8_t wreg() const override { return wreg_; }
  uint8_t read_data(int address) const override;
  void write_data(int address, uint8_t value) override;
  std::array<uint8_t, TargetState::STACK_BYTES> stack_view() const override { return stack_; }
  void write_stack_view(int index, uint8_t value) override;
  uint16_t program_word(int address) const override;
  void load_program_word(int address, uint16_t word) override;

private:
  std::array<uint16_t, TargetState::PROGRAM_WORDS> program_;
  std::array<uint8_t, TargetState::DATA_BYTES> data_{};
  std::array<uint8_t, TargetState::STACK_BYTES> stack_{};
  uint8_t wreg_ = 0;
  uint16_t pc_ = 0;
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
  void clear_breakpoints() { breakpoints_.reset(); }
  void reset();

  TargetState state() const;

private:
  void register_replies(std::vector<Report>& replies) const;
  void start_running(bool stop_at_current);

  std::unique_ptr<Core> core_;
  std::bitset<TargetState::PROGRAM_WORDS> breakpoints_;
  bool running_ = false;
  bool leave_current_ = false;  // the run starts on a breakpoint it must not stop at
};

}  // namespace emu
