// The core behind the device model's debug target, driven the way the model drives it.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/target_core.h"
#include "model/debug_target.h"
#include "model/device.h"

namespace {

constexpr uint16_t CALL_100 = 0x2100;
constexpr uint16_t RETURN = 0x0008;

TEST(TargetCore, PowerOnShowsTheValuesTheHostStartsWith) {
  emu::DebugTarget target(std::make_unique<pic::TargetCore>());
  const emu::TargetState s = target.state();
  EXPECT_EQ(s.wreg, pic::POWER_ON_W);
  EXPECT_EQ(s.pc, 0);
  for (int a : {0x003, 0x083, 0x103, 0x183}) EXPECT_EQ(s.data[size_t(a)], 0x1C) << a;
  EXPECT_EQ(s.data[0x081], 0xFF);
  EXPECT_EQ(s.data[0x181], 0xFF);
  EXPECT_EQ(s.data[0x101], 0xBD);
  EXPECT_EQ(s.program[0], pic::ERASED_WORD);
}

TEST(TargetCore, StackWritesAreBytesOfTopFirstReturnAddresses) {
  pic::TargetCore core;
  core.reset();
  core.load_program_word(0, CALL_100);
  core.load_program_word(0x100, RETURN);
  core.step();
  auto stack = core.stack_view();
  EXPECT_EQ(stack[0], 0x01);
  EXPECT_EQ(stack[1], 0x00);
  core.write_stack_view(0, 0x34);
  core.write_stack_view(1, 0x02);
  core.write_stack_view(16, 0xFF);  // outside: ignored
  core.step();
  EXPECT_EQ(core.pc(), 0x0234);
}

// The debug target as the device drives it.
TEST(DebugTargetWithCore, RunStopsAtTheDownloadedBreakpointWithTheLoopDone) {
  emu::DebugTarget target(std::make_unique<pic::TargetCore>());
  const uint16_t program[] = {
      0x01A0,           // clrf 0x20
      0x0AA0,           // loop: incf 0x20,f
      0x0820,           // movf 0x20,w
      0x3A07,           // xorlw 7
      0x1D03,           // btfss STATUS,Z
      0x2801,           // goto loop
      0x4000 | 0x2806,  // done: goto done, with a breakpoint
  };
  target.load(0, program, int(std::size(program)));
  std::vector<emu::Report> replies;
  const uint8_t run = 0x14;
  ASSERT_TRUE(target.command(&run, 1, replies));
  for (int slice = 0; slice < 10 && target.running(); ++slice) target.run_slice(100, replies);
  EXPECT_FALSE(target.running());
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back()[2], emu::RP_RUN_BREAK);
  const emu::TargetState s = target.state();
  EXPECT_EQ(s.pc, 6);
  EXPECT_EQ(s.data[0x20], 7);
  EXPECT_EQ(s.wreg, 0);
  EXPECT_EQ(s.data[0x83] & pic::ST_Z, pic::ST_Z);
}

// A slice that ends with the program counter on a breakpoint leaves it for the next slice to
// stop at, as one long run would.
TEST(DebugTargetWithCore, ABreakpointWhereASliceEndsStopsTheNextSlice) {
  emu::DebugTarget target(std::make_unique<pic::TargetCore>());
  std::vector<emu::Report> replies;
  const uint8_t set_break_10[] = {0x11, 10, 0};
  const uint8_t run = 0x14;
  ASSERT_TRUE(target.command(set_break_10, 3, replies));
  ASSERT_TRUE(target.command(&run, 1, replies));
  replies.clear();
  target.run_slice(10, replies);  // erased words: ADDLW 0xFF from 0 to 9
  EXPECT_TRUE(target.running());
  EXPECT_EQ(target.state().pc, 10);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(target.run_slice(10, replies), 0u);
  EXPECT_FALSE(target.running());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0][2], emu::RP_RUN_BREAK);
  EXPECT_EQ(target.state().pc, 10);
}

// The host's register write reaches every copy, as the next register read shows.
TEST(DebugTargetWithCore, WriteOfOneStatusCopyShowsInAllBanks) {
  emu::DebugTarget target(std::make_unique<pic::TargetCore>());
  std::vector<emu::Report> replies;
  const uint8_t write[] = {0x0E, 0x83, 0x01, 0x01, 0x00, 0x7C};  // 0x183 := 0x7C
  ASSERT_TRUE(target.command(write, int(std::size(write)), replies));
  const emu::TargetState s = target.state();
  for (int a : {0x003, 0x083, 0x103, 0x183}) EXPECT_EQ(s.data[size_t(a)], 0x7C) << a;
}

// Users time loops by the cycle count: it follows what ran, and a reset starts it again.
TEST(DebugTargetWithCore, CycleCountFollowsTheStepsAndResetClearsIt) {
  emu::DebugTarget target(std::make_unique<pic::TargetCore>());
  const uint16_t program[] = {0x2802};  // goto 2, then erased words (ADDLW 0xFF)
  target.load(0, program, 1);
  std::vector<emu::Report> replies;
  const uint8_t step = 0x13, reset = 0x17;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(target.command(&step, 1, replies));
  EXPECT_EQ(target.state().cycles, 4u);
  ASSERT_TRUE(target.command(&reset, 1, replies));
  EXPECT_EQ(target.cycles(), 0u);
}

class Lines : public emu::TraceSink {
public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> containing(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The debugger cannot read the cycle count, so the trace shows it where the target stops.
TEST(DeviceTrace, StepAndHaltRepliesCarryTheCycleCount) {
  auto lines = std::make_shared<Lines>();
  std::string error;
  auto device = emu::make_device(emu::Scenario{}, lines, &error);
  ASSERT_TRUE(device) << error;
  ASSERT_EQ(device->on_open(), emu::Device::CALL_OK);
  const uint8_t step = 0x13, halt = 0x15, read_wreg = 0x0C;
  device->on_qen_write(&step, 1);
  device->on_qen_write(&step, 1);
  device->on_qen_write(&halt, 1);
  device->on_qen_write(&read_wreg, 1);
  const auto stepped = lines->containing(R"("kind":163,"code":8,)");
  ASSERT_EQ(stepped.size(), 2u);
  EXPECT_TRUE(stepped[0].ends_with(R"(,"cycles":1})")) << stepped[0];
  EXPECT_TRUE(stepped[1].ends_with(R"(,"cycles":2})")) << stepped[1];
  const auto halted = lines->containing(R"("kind":163,"code":10,)");
  ASSERT_EQ(halted.size(), 1u);
  EXPECT_TRUE(halted[0].ends_with(R"(,"cycles":2})")) << halted[0];
  const auto wreg = lines->containing(R"("kind":163,"code":4,)");
  ASSERT_EQ(wreg.size(), 1u);
  EXPECT_EQ(wreg[0].find("cycles"), std::string::npos) << wreg[0];
  device->on_close();
}

}  // namespace
