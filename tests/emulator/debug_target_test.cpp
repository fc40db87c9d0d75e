// The debug target's replies, read the way the host reads them.

#include <gtest/gtest.h>

#include <thread>

#include "deadline.h"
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

// General-purpose RAM of each bank, without the common area 0x70-0x7F.
std::vector<int> general_purpose_ram() {
  std::vector<int> addresses;
  for (const auto& [from, to] : {std::pair{0x020, 0x070}, {0x0A0, 0x0F0}, {0x110, 0x170}, {0x190, 0x1F0}})
    for (int a = from; a < to; ++a) addresses.push_back(a);
  return addresses;
}

TEST_F(DebugTarget, RegisterBlocksPutEveryByteWhereTheHostsMappingExpectsIt) {
  for (int a = 0; a < 512; ++a) write_register(a, uint8_t(a * 7 + 3));
  // What the host assembles from the blocks is the core's own view of every address.
  EXPECT_EQ(read_registers(), device->target().data);
  std::array<uint8_t, 512> cache = read_registers();
  for (int a : general_purpose_ram()) ASSERT_EQ(cache[size_t(a)], uint8_t(a * 7 + 3)) << a;

  // With bit 7 of register 0x0E of bank 1 set the host takes 0x1E0-0x1EF from the block's tail.
  write_register(0x08E, 0x80);
  cache = read_registers();
  EXPECT_EQ(cache, device->target().data);
  EXPECT_EQ(cache[0x08E], 0x80);
  for (int a = 0x1E0; a < 0x1F0; ++a) ASSERT_EQ(cache[size_t(a)], uint8_t(a * 7 + 3)) << a;
}

TEST_F(DebugTarget, AWriteOfOneCopyOfARegisterShowsInEveryCopy) {
  const struct {
    int written;
    std::vector<int> copies;
  } cases[] = {
      {0x1F5, {0x075, 0x0F5, 0x175, 0x1F5}},  // the common area
      {0x183, {0x003, 0x083, 0x103, 0x183}},  // STATUS
      {0x084, {0x004, 0x084, 0x104, 0x184}},  // FSR
      {0x10A, {0x00A, 0x08A, 0x10A, 0x18A}},  // PCLATH
      {0x08B, {0x00B, 0x08B, 0x10B, 0x18B}},  // INTCON
      {0x101, {0x001, 0x101}},                // TMR0
      {0x181, {0x081, 0x181}},                // OPTION_REG
      {0x186, {0x086, 0x186}},                // TRISB, left at 0: PORTB's pins are outputs
      {0x106, {0x006, 0x106}},                // PORTB, whose pins show its latch
  };
  for (const auto& c : cases) {
    write_register(c.written, 0x5A);
    const std::array<uint8_t, 512> cache = read_registers();
    for (int copy : c.copies) EXPECT_EQ(cache[size_t(copy)], 0x5A) << std::hex << c.written << " at " << copy;
    write_register(c.written, 0x00);
  }
}

TEST_F(DebugTarget, IndfReadsZeroAndAWriteOfPclMovesTheProgramCounter) {
  write_register(0x180, 0x77);
  write_register(0x10A, 0x01);  // PCLATH selects page 0x100
  write_register(0x082, 0x34);
  const std::array<uint8_t, 512> cache = read_registers();
  for (int indf : {0x000, 0x080, 0x100, 0x180}) EXPECT_EQ(cache[size_t(indf)], 0) << indf;
  for (int pcl : {0x002, 0x082, 0x102, 0x182}) EXPECT_EQ(cache[size_t(pcl)], 0x34) << pcl;
  EXPECT_EQ(pc(), 0x134);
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

// Erased program memory executes as ADDLW 0xFF, one word after the other.
TEST_F(DebugTarget, StepMovesTheProgramCounterOneWord) {
  EXPECT_EQ(pc(), 0);
  command({0x13}, 1);
  command({0x13}, 1);
  EXPECT_EQ(pc(), 2);
}

TEST_F(DebugTarget, RunThroughErasedMemoryStopsAtTheNextBreakpointInAddressOrder) {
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

// The run thread used to keep the state lock through an unpaced run, so the device's end
// waited for ever (the window's Exit, the unplug and vuv-emu's signals all end a device).
TEST(DeviceEnd, ADeviceWhoseTargetRunsEndsAtOnce) {
  for (const char* scenario : {"", "[device]\nclock_hz = 20000000\n"}) {
    SCOPED_TRACE(scenario);
    auto device = device_for(scenario);
    {
      // The host goes before the device it calls; the target runs on without it.
      ModelCalls host(*device);
      ASSERT_EQ(host.qen_write({0x14}), 0);  // run through the erased words, never stopping
      EXPECT_EQ(codes(host.reports().take(1)), Codes{9});
      // Once the run thread is under way (a host's call gets in between two slices).
      while (device->target().cycles < 100'000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    test_support::Deadline deadline(std::chrono::seconds(1), "ending a device whose target runs");
    device.reset();
  }
}

// Pulling the cable takes the target board's power: an unplugged device's run thread idles.
TEST(DeviceEnd, AnUnplugHaltsTheTarget) {
  auto device = device_for("");
  ModelCalls host(*device);
  ASSERT_EQ(host.qen_write({0x14}), 0);
  ASSERT_TRUE(device->target_running());
  device->unplug();
  EXPECT_FALSE(device->target_running());
}

// A sink change waits for the unplug's news on its way to the old sink, as it does for a report:
// the host that went right after an unplug used to be told of it after its end.
TEST(DeviceEnd, TheUnplugsNewsReachesTheOldSinkBeforeTheSinkChanges) {
  struct SlowSink : emu::ReportSink {
    std::atomic<bool> started{false}, finished{false};
    void deliver(const Report&) override {}
    void unplugged() override {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    }
  } sink;
  auto device = device_for("");
  device->set_report_sink(&sink);
  device->unplug();
  {
    test_support::Deadline deadline(std::chrono::seconds(5), "the unplug's news");
    while (!sink.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  device->set_report_sink(nullptr);
  EXPECT_TRUE(sink.finished);
}

TEST_F(DebugTarget, ResetRunsFromZeroAndStopsAtABreakpointThere) {
  command({0x13}, 1);
  command({0x11, 0x00, 0x00}, 1);
  EXPECT_EQ(codes(command({0x17}, 2)), (Codes{13, 11}));
  EXPECT_EQ(pc(), 0);
}

// An 8K program that counts in 0x20 and passes 0x200 on its way round to 0x123:
//   0x000 clrf 0x20 / 0x001 incf 0x20,f / 0x002 goto 0x200 / 0x123 goto 0x001 / 0x200 goto 0x123
Program counting_program() {
  Program p = make_program(P8K, 1);
  p.words.fill(0x3FFF);
  p.words[0x000] = 0x01A0;
  p.words[0x001] = 0x0AA0;
  p.words[0x002] = 0x2A00;
  p.words[0x123] = 0x2801;
  p.words[0x200] = 0x2923;
  return p;
}

TEST_F(DebugTarget, BreakpointsArriveWithTheDownloadInBitFourteen) {
  Program p = counting_program();
  p.words[0x123] |= 0x4000;
  command({0x11, 0x00, 0x02}, 1);  // set before the download, which replaces the set
  ASSERT_EQ(codes(burn(host, p)).back(), 46);
  const emu::TargetState target = device->target();
  EXPECT_EQ(target.breakpoints.count(), 1u);
  EXPECT_TRUE(target.breakpoints.test(0x0123));
  for (uint8_t pass = 1; pass <= 3; ++pass) {
    EXPECT_EQ(codes(command({0x14}, 2)), (Codes{9, 11}));
    EXPECT_EQ(pc(), 0x0123);
    EXPECT_EQ(device->target().data[0x20], pass);
  }
}

TEST_F(DebugTarget, ADownloadLeavesTheTargetHaltedAtZeroWithThePowerOnValues) {
  const Program p = counting_program();
  ASSERT_EQ(codes(burn(host, p)).back(), 46);
  command({0x11, 0x23, 0x01}, 1);
  EXPECT_EQ(codes(command({0x14}, 2)), (Codes{9, 11}));
  write_register(0x083, 0x07);  // C, DC, Z; TO and PD cleared
  write_register(0x030, 0x99);  // RAM the program leaves alone
  command({0x0F, 0, 0, 2, 0, 0x34, 0x12}, 1);
  command({0x12, 0x23, 0x01}, 1);
  EXPECT_EQ(codes(command({0x14}, 1)), Codes{9});  // running when the next download starts

  ASSERT_EQ(codes(burn(host, p)).back(), 46);
  EXPECT_FALSE(device->target_running());
  const emu::TargetState target = device->target();
  EXPECT_EQ(target.pc, 0);
  EXPECT_EQ(target.wreg, 0xAA);
  EXPECT_EQ(target.data[0x003], 0x1C);
  EXPECT_EQ(target.stack, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(target.data[0x030], 0x99) << "general-purpose RAM keeps its contents";
  // The first step runs the program's first word.
  command({0x13}, 1);
  EXPECT_EQ(pc(), 1);
  EXPECT_EQ(device->target().data[0x20], 0);
}

TEST_F(DebugTarget, TheTargetRunsTheWordsTheChipHoldsAtTheBurnPosition) {
  auto used = device_for("[chip]\nmode = 4K\npositions = 0\n");
  ModelCalls second(*used);
  const Program p = make_program(P4K_1, 5);
  ASSERT_EQ(codes(burn(second, p)).back(), 46);
  const emu::TargetState target = used->target();
  const emu::OtpChip chip = used->chip();
  EXPECT_TRUE(std::equal(target.program.begin(), target.program.begin() + 4096, chip.main.begin() + 0x1000));

  // Over an 8K chip's old words only cleared bits take: the target gets what the cells hold.
  Program first = counting_program();
  ASSERT_EQ(codes(burn(host, first)).back(), 46);
  Program next = first;
  next.words[0x001] = 0x0AA1;  // incf 0x21,f needs a bit the cells no longer have
  EXPECT_EQ(codes(burn(host, next)), (Codes{38, 40, 43}));
  EXPECT_EQ(device->target().program[0x001], 0x0AA0);
}

}  // namespace
}  // namespace emu_test
