// What the session knows of an emulator's chip and the burn rules that rest on it, without a
// window or an emulator: the records each answer makes, what survives a new connection, and
// the verdict a burn meets.

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "platform/clock.h"
#include "session/burn_rules.h"

namespace {

using session::ChipMemory;
using session::ChipSeen;
using session::MemoryVerdict;
using Kind = MemoryVerdict::Kind;

// `burn_offset` picks the position within the mode: in 4K, offset 0 is position 0 and 4096 is
// position 1. Jobs made with the same `word0` hold the same words, which is what the rules
// compare.
programming::BurnJob job(uint16_t otp_size, uint16_t burn_offset, uint16_t word0,
                         programming::Requester requester = programming::Requester::user) {
  programming::BurnJob j;
  j.otp_size = otp_size;
  j.burn_offset = burn_offset;
  // Words are stored low byte first, so FF 3F is 0x3FFF; `word0` is split the same way below.
  for (size_t i = 0; i < j.buffer.bytes.size(); i += 2) j.buffer.bytes[i] = 0xFF, j.buffer.bytes[i + 1] = 0x3F;  // erased
  j.buffer.bytes[0] = uint8_t(word0);
  j.buffer.bytes[1] = uint8_t(word0 >> 8);
  j.requester = requester;
  return j;
}

class ChipMemoryTest : public ::testing::Test {
protected:
  // The language is global and the tests compare whole Chinese lines, so it is set for each test.
  ChipMemoryTest() { i18n::set_language(i18n::Language::Chinese); }
  // Records made "at" 09:15:02.
  platform::ScopedClock clock_{nullptr, [] { return platform::LocalTime{9, 15, 2}; }};
  ChipMemory memory_;

  // Records only that a burn began. The test then reports its end through `burn_verified`,
  // `verify_failed` or a refusal, each of which applies to the burn started last.
  void burn(const programming::BurnJob& j) { memory_.burn_started({j.otp_size, j.position()}, j.burn_offset, j.buffer); }
};

TEST_F(ChipMemoryTest, EachAnswerRecordsItsPlaceAndTheLineSaysWhatIsKnownSinceWhen) {
  EXPECT_EQ(memory_.text(4096, "emuA"), "本次连接所见芯片状态: 4K模式 无记录");
  // An answer with no burn behind it returns 0 instead of a mode.
  EXPECT_EQ(memory_.verify_failed(), 0) << "no burn has started";

  burn(job(4096, 4096, 1));
  EXPECT_EQ(memory_.burn_verified(), 4096);
  // Position 1 is already known as burned and keeps that; position 0, of which nothing was known,
  // becomes used.
  EXPECT_EQ(memory_.every_position_used(4096), 4096);  // the chip full at the initialise command
  EXPECT_EQ(memory_.seen({4096, 1})->seen, ChipSeen::Burned) << "a refusal for the whole mode says less";
  EXPECT_EQ(memory_.seen({4096, 0})->seen, ChipSeen::Used);
  EXPECT_EQ(memory_.text(4096, "emuA"),
            "本次连接所见芯片状态: 4K模式 位置0已被占用(仿真器拒绝), 位置1已烧录 (仿真器emuA，自09:15:02起)");
  EXPECT_EQ(memory_.text(2048, "emuA"), "本次连接所见芯片状态: 2K模式 无记录");

  // A chip burned in 4K refuses an 8K burn at its first block: the chip's own mode is recorded.
  ChipMemory other;
  const programming::BurnJob whole = job(8192, 0, 2);
  other.burn_started({8192, 0}, 0, whole.buffer);
  // The argument is the mode the chip reported, not the one asked for. The record goes to 4K
  // position 0, and 8K stays without one.
  EXPECT_EQ(other.burn_refused_as_used(4096), 4096);
  EXPECT_EQ(other.seen({4096, 0})->seen, ChipSeen::Used);
  EXPECT_EQ(other.seen({8192, 0}), nullptr);
}

TEST_F(ChipMemoryTest, ANewConnectionForgetsTheProgramMemoryAndKeepsTheChip) {
  const programming::BurnJob j = job(8192, 0, 1, programming::Requester::debugger);
  burn(j);
  memory_.burn_verified();
  // The debugger writes the very words just verified, so there is nothing to burn.
  EXPECT_EQ(session::judge_memory(memory_, j).kind, Kind::kept);

  // The same job is judged before and after this call. What was verified in program memory is
  // forgotten, so "kept" is no longer possible, but the chip's burned position stays known and
  // turns the verdict into a refusal.
  memory_.connection_changed();
  EXPECT_FALSE(memory_.verified());
  const MemoryVerdict after = session::judge_memory(memory_, j);
  EXPECT_EQ(after.kind, Kind::refused);
  EXPECT_EQ(after.refusal.refusal, programming::Refusal::position_used);
  EXPECT_EQ(after.refusal.line, "不烧录: 本次运行已见芯片8K模式位置0已烧录(09:15:02，此前的连接)，再烧录会在芯片中混入两个程序");
  EXPECT_EQ(memory_.text(8192, "emuA"), "本次运行所见芯片状态: 8K模式 位置0已烧录 (仿真器emuA，自09:15:02起)");
}

struct RuleCase {
  const char* name;
  ChipSeen before;              // what the last burn, of word 0 = 1 into 4K position 1, ended in
  programming::BurnJob next;
  Kind kind;
};

// `ChipMemoryTest` is already a `Test`, so the parameter comes through `WithParamInterface`;
// `TestWithParam` would bring in a second `Test` base.
class MemoryRules : public ChipMemoryTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(MemoryRules, JudgeTheNextBurn) {
  const RuleCase& c = GetParam();
  // Every row starts from this burn, and at most one of the three lines below ends it.
  burn(job(4096, 4096, 1));
  if (c.before == ChipSeen::Burned) memory_.burn_verified();
  if (c.before == ChipSeen::VerifyFailed) memory_.verify_failed();
  if (c.before == ChipSeen::Used) memory_.burn_refused_as_used(4096);
  const MemoryVerdict verdict = session::judge_memory(memory_, c.next);
  EXPECT_EQ(verdict.kind, c.kind);
  if (c.kind == Kind::refused) {
    EXPECT_EQ(verdict.refusal.refusal, programming::Refusal::position_used);
    EXPECT_NE(verdict.refusal.line.find("不烧录: 本次连接已见芯片4K模式位置1"), std::string::npos) << verdict.refusal.line;
  }
  if (c.kind == Kind::breakpoints_changed) {
    EXPECT_EQ(verdict.breakpoints.set, std::vector<uint16_t>{1});
    // Judging is not free of effects: the first call took over the new marks, so the same job
    // judged again finds no difference.
    EXPECT_EQ(session::judge_memory(memory_, c.next).kind, Kind::kept) << "the marks are what the emulator holds now";
  }
}

programming::BurnJob with_breakpoint() {
  programming::BurnJob j = job(4096, 4096, 1, programming::Requester::debugger);
  // Byte 3 is the high byte of word 1, which goes from 0x3FFF to 0x7FFF. The mark sits above the
  // 14 program bits, so the program itself is unchanged.
  j.buffer.bytes[3] |= 0x40;  // word 1 marked
  return j;
}

// After a verified burn, the same words are kept for the debugger but refused for the user. After
// a failed one, the same words may be burned again, while other words would mix two programs and
// are refused.
INSTANTIATE_TEST_SUITE_P(
    Histories, MemoryRules,
    ::testing::Values(RuleCase{"BurnedSamePositionByTheButton", ChipSeen::Burned, job(4096, 4096, 1), Kind::refused},
                      RuleCase{"BurnedAnotherPosition", ChipSeen::Burned, job(4096, 0, 1), Kind::burn},
                      RuleCase{"BurnedThenTheDebuggerWritesIt", ChipSeen::Burned,
                               job(4096, 4096, 1, programming::Requester::debugger), Kind::kept},
                      RuleCase{"BurnedThenOnlyABreakpointChanges", ChipSeen::Burned, with_breakpoint(), Kind::breakpoints_changed},
                      RuleCase{"BurnedThenTheDebuggerWritesAnother", ChipSeen::Burned,
                               job(4096, 4096, 2, programming::Requester::debugger), Kind::refused},
                      RuleCase{"FailedThenTheSameWords", ChipSeen::VerifyFailed, job(4096, 4096, 1), Kind::burn},
                      RuleCase{"FailedThenOtherWords", ChipSeen::VerifyFailed, job(4096, 4096, 2), Kind::refused},
                      RuleCase{"RefusedAsUsed", ChipSeen::Used, job(4096, 4096, 1), Kind::refused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChipMemories, EachEmulatorHasItsOwn) {
  session::ChipMemories memories;
  // `of` must return the same memory for the same name each time, or the verification on the next
  // line would find no burn to complete.
  memories.of("emuA").burn_started({8192, 0}, 0, {});
  memories.of("emuA").burn_verified();
  EXPECT_NE(memories.of("emuA").seen({8192, 0}), nullptr);
  EXPECT_EQ(memories.of("emuB").seen({8192, 0}), nullptr);
}

}  // namespace
