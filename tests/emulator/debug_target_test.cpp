// The debug target's replies, read the way the host reads them.

#include <gtest/gtest.h>

#include "emulator_fixture.h"

namespace emu_test {
namespace {

using Codes = std::vector<uint8_t>;

// The host's placement of register replies in its 512-byte data-memory cache (bank * 128 +
// register): the expected layout the device's blocks must fill.
void host_store(std::array<uint8_t, 512>& cache, const Report& r) {
  const uint8_t* data = &r[6];
  auto put = [&](int from, int to, int n) { std::copy(data + from, data + from + n, cache.begin() + to); };
  auto common = [&](int to) { std::copy(cache.begin() + 0x70, cache.begin() + 0x80, cache.begin() + to); };
  const uint16_t offset = le16(r, 4);
  if (r[2] == 1) {
    if (offset == 0x00) put(0, 0x000, 32);
    if (offset == 0x20) put(0, 0x080, 32);
    if (offset == 0x40) put(0, 0x100, 16);
    if (offset == 0x60) put(0, 0x180, 16);
    return;
  }
  if (r[2] != 2) return;
  switch (offset) {
    case 0x000: put(0, 0x020, 48); break;
    case 0x030: put(0, 0x050, 48); break;
    case 0x060: put(0, 0x0A0, 48); break;
    case 0x090: put(0, 0x0D0, 32), common(0x0F0), put(32, 0x110, 16); break;
    case 0x0C0: put(0, 0x120, 48); break;
    case 0x0F0: put(0, 0x150, 32), common(0x170), put(32, 0x190, 16); break;
    case 0x120: put(0, 0x1A0, 48); break;
    case 0x150:
      put(0, 0x1D0, 32), common(0x1F0);
      if (cache[0x08E] & 0x80) put(32, 0x1E0, 16);
      break;
    default: break;
  }
}

class DebugTarget : public ::testing::Test {
protected:
  std::unique_ptr<emu::Device> device = device_for("");
  ModelCalls host{*device};

  std::vector<Report> command(std::vector<uint8_t> bytes, size_t replies) {
    EXPECT_EQ(host.qen_write(bytes), 0);
    return host.reports().take(replies);
  }
  void write_register(int address, uint8_t value) {
    command({0x0E, uint8_t(address), uint8_t(address >> 8), 1, 0, value}, 12);
  }
  std::array<uint8_t, 512> read_registers() {
    std::array<uint8_t, 512> cache{};
    const auto replies = command({0x0A}, 12);
    for (const Report& r : replies) {
      EXPECT_EQ(r[0], emu::KIND_DEBUG_REPLY);
      host_store(cache, r);
    }
    EXPECT_EQ(le16(replies.back(), 4), 0x150);  // the block after which the host answers
    return cache;
  }
  uint16_t pc() { return le16(command({0x0D}, 1)[0], 6); }
};

TEST_F(DebugTarget, RegisterBlocksPutEveryByteWhereTheHostsMappingExpectsIt) {
  // Bytes 0x70-0x7F of each bank are one common area: the last write to any of them wins.
  std::array<uint8_t, 512> expected{};
  for (int a = 0; a < 512; ++a) {
    const uint8_t value = uint8_t(a * 7 + 3);
    write_register(a, value);
    if ((a & 0x7F) >= 0x70)
      for (int bank = 0; bank < 4; ++bank) expected[size_t(bank * 128 + (a & 0x7F))] = value;
    else
      expected[size_t(a)] = value;
  }
  EXPECT_EQ(read_registers(), expected);

  // With bit 7 of register 0x0E of bank 1 set the host takes 0x1E0-0x1EF from the block's tail.
  write_register(0x08E, 0x80);
  expected[0x08E] = 0x80;
  EXPECT_EQ(read_registers(), expected);
}

TEST_F(DebugTarget, ARegisterWriteAnswersWithTheNewStateAtOnce) {
  const auto replies = command({0x0E, 0x25, 0x00, 3, 0, 0x5A}, 12);
  std::array<uint8_t, 512> cache{};
  for (const Report& r : replies) host_store(cache, r);
  EXPECT_EQ(cache[0x25], 0x5A);
}

TEST_F(DebugTarget, StackWriteChangesTwoBytesAndReportsTheStack) {
  const auto written = command({0x0F, 4, 0, 2, 0, 0x34, 0x12}, 1);
  EXPECT_EQ(written[0][2], 3);
  EXPECT_EQ(written[0][6 + 4], 0x34);
  EXPECT_EQ(written[0][6 + 5], 0x12);
  const auto read = command({0x0B}, 1);
  EXPECT_TRUE(std::equal(read[0].begin() + 6, read[0].begin() + 22, written[0].begin() + 6));
  // A stack address past its 16 bytes changes nothing.
  const auto outside = command({0x0F, 16, 0, 2, 0, 0xFF, 0xFF}, 1);
  EXPECT_TRUE(std::equal(outside[0].begin() + 6, outside[0].begin() + 22, written[0].begin() + 6));
}

TEST_F(DebugTarget, EachCommandHasItsReply) {
  const struct {
    std::vector<uint8_t> command;
    uint8_t reply;
  } cases[] = {
      {{0x0B}, 3}, {{0x0C}, 4},       {{0x0D}, 5},  {{0x11, 0x40, 0x00}, 6}, {{0x12, 0x40, 0x00}, 7},
      {{0x13}, 8}, {{0x15}, 10},      {{0x16}, 12}, {{0x11, 0xFF, 0xFF}, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(command(c.command, 1)[0][2], c.reply) << int(c.command[0]);
  Report extra;
  EXPECT_FALSE(host.reports().next(extra, 50));
}

TEST_F(DebugTarget, StepMovesTheProgramCounterOneWord) {
  EXPECT_EQ(pc(), 0);
  command({0x13}, 1);
  command({0x13}, 1);
  EXPECT_EQ(pc(), 2);
}

TEST_F(DebugTarget, RunStopsAtTheNextBreakpointInAddressOrder) {
  command({0x11, 0x00, 0x01}, 1);  // 0x100
  command({0x11, 0x40, 0x00}, 1);  // 0x040
  const struct {
    uint16_t stop;
  } stops[] = {{0x040}, {0x100}, {0x040}};  // then round the end of program memory
  for (const auto& s : stops) {
    EXPECT_EQ(codes(command({0x14}, 2)), (Codes{9, 11}));
    EXPECT_EQ(pc(), s.stop);
  }
}

TEST_F(DebugTarget, RunWithoutBreakpointsGoesOnUntilHalted) {
  EXPECT_EQ(codes(command({0x14}, 1)), Codes{9});
  Report r;
  EXPECT_FALSE(host.reports().next(r, 100));
  EXPECT_TRUE(device->target_running());
  EXPECT_EQ(codes(command({0x15}, 1)), Codes{10});
  EXPECT_FALSE(device->target_running());
}

TEST_F(DebugTarget, ResetRunsFromZeroAndStopsAtABreakpointThere) {
  command({0x13}, 1);
  command({0x11, 0x00, 0x00}, 1);
  EXPECT_EQ(codes(command({0x17}, 2)), (Codes{13, 11}));
  EXPECT_EQ(pc(), 0);
}

TEST_F(DebugTarget, BreakpointsArriveWithTheDownloadInBitFourteen) {
  Program p = make_program(P4K_0, 2);
  p.words[0x0123] |= 0x4000;
  command({0x11, 0x00, 0x02}, 1);  // set before the download, which replaces the set
  ASSERT_EQ(codes(burn(host, p)).back(), 46);
  const emu::TargetState target = device->target();
  EXPECT_EQ(target.breakpoints.count(), 1u);
  EXPECT_TRUE(target.breakpoints.test(0x0123));
  EXPECT_EQ(codes(command({0x14}, 2)), (Codes{9, 11}));
  EXPECT_EQ(pc(), 0x0123);
}

}  // namespace
}  // namespace emu_test
