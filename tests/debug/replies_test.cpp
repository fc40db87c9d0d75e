// Decoding the emulator's debug replies into the caches, and handing the caches over between
// the receiver thread and the user-interface thread.
#include <thread>

#include "debug/target_caches.h"
#include "debug_fixture.h"

namespace debug_test {
namespace {

using namespace debug;

Bytes report(uint8_t code, uint16_t offset, const Bytes& data) {
  Bytes r(REPORT_SIZE, 0);
  r[0] = DEBUG_REPLY_KIND;
  r[2] = code;
  r[4] = uint8_t(offset);
  r[5] = uint8_t(offset >> 8);
  std::copy(data.begin(), data.end(), r.begin() + REPLY_DATA_OFFSET);
  return r;
}

Bytes counting(uint8_t first, size_t count = REPLY_DATA_SIZE) {
  Bytes data(count);
  for (size_t i = 0; i < count; ++i) data[i] = uint8_t(first + i);
  return data;
}

// Where each byte of a register dump lands, with and without the bank-select bit.
TEST(ReplyDecoding, RegisterDumpFillsTheFourBanks) {
  for (bool bank_bit : {false, true}) {
    SCOPED_TRACE(bank_bit);
    TargetCaches caches;
    std::vector<std::pair<Bytes, bool>> dump = {
        {report(1, 0x00, counting(0x00, 32)), false},
        {report(1, 0x20, counting(0x80, 32)), false},
        {report(1, 0x40, counting(0xC0, 16)), false},
        {report(1, 0x60, counting(0xD0, 16)), false},
        {report(2, 0x000, counting(0x20)), false},
        {report(2, 0x030, counting(0x50)), false},
        {report(2, 0x060, counting(0xA0)), false},
        {report(2, 0x090, counting(0x10)), false},
        {report(2, 0x0C0, counting(0x60)), false},
        {report(2, 0x0F0, counting(0x90)), false},
        {report(2, 0x120, counting(0x30)), false},
        {report(2, 0x150, counting(0x40)), true},
    };
    // Register 0x0E of bank 1 carries the bank-select bit.
    dump[1].first[REPLY_DATA_OFFSET + 0x0E] = bank_bit ? 0x80 : 0x7F;
    for (const auto& [r, asks] : dump) EXPECT_EQ(caches.decode_reply(r), asks) << int(r[2]) << " " << int(r[4] | r[5] << 8);

    Bytes sfr = caches.read_sfr(0, 512);
    EXPECT_EQ(sfr[0x000], 0x00);
    EXPECT_EQ(sfr[0x01F], 0x1F);
    EXPECT_EQ(sfr[0x080], 0x80);
    EXPECT_EQ(sfr[0x10F], 0xCF);
    EXPECT_EQ(sfr[0x18F], 0xDF);
    EXPECT_EQ(sfr[0x020], 0x20);
    EXPECT_EQ(sfr[0x07F], 0x50 + 47);
    EXPECT_EQ(sfr[0x0A0], 0xA0);
    EXPECT_EQ(sfr[0x0D0], 0x10);
    EXPECT_EQ(sfr[0x110], 0x10 + 32);
    EXPECT_EQ(sfr[0x120], 0x60);
    EXPECT_EQ(sfr[0x150], 0x90);
    EXPECT_EQ(sfr[0x190], 0x90 + 32);
    EXPECT_EQ(sfr[0x1A0], 0x30);
    // Bank 0's shared bytes appear in banks 1 to 3.
    for (size_t bank : {0x080, 0x100, 0x180})
      EXPECT_TRUE(std::equal(&sfr[0x070], &sfr[0x080], &sfr[bank + 0x70])) << bank;
    EXPECT_EQ(sfr[0x1D0], 0x40);
    EXPECT_EQ(sfr[0x1E0], bank_bit ? 0x40 + 32 : 0x40 + 16);
    EXPECT_EQ(sfr[0x1EF], bank_bit ? 0x40 + 47 : 0x40 + 31);
  }
}

TEST(ReplyDecoding, OtherRepliesStoreTheirValueAndAskForAnAnswer) {
  TargetCaches caches;
  EXPECT_TRUE(caches.decode_reply(report(3, 0, counting(0x10, 16))));
  EXPECT_EQ(caches.stack()[15], 0x1F);
  EXPECT_TRUE(caches.decode_reply(report(4, 0, {0x99, 0x55})));
  EXPECT_EQ(caches.wreg(), (std::array<uint8_t, 12>{0x99}));
  EXPECT_TRUE(caches.decode_reply(report(5, 0, {0xCD, 0x1B})));
  EXPECT_EQ(caches.chip_pc(), 0x1BCD);
  EXPECT_TRUE(caches.decode_reply(report(8, 0, {})));
  EXPECT_TRUE(caches.step_done());
  EXPECT_TRUE(caches.decode_reply(report(10, 0, {})));
  EXPECT_TRUE(caches.halt_done());
  for (uint8_t code : {6, 7, 11, 13}) EXPECT_TRUE(caches.decode_reply(report(code, 0, {}))) << int(code);
}

TEST(ReplyDecoding, MalformedRepliesAreIgnored) {
  TargetCaches caches;
  Bytes before = caches.read_sfr(0, 512);
  for (uint8_t code : {0, 9, 12, 14, 99, 255}) EXPECT_FALSE(caches.decode_reply(report(code, 0, counting(1)))) << int(code);
  EXPECT_FALSE(caches.decode_reply(report(1, 0x10, counting(1))));
  EXPECT_FALSE(caches.decode_reply(report(2, 0x151, counting(1))));
  Bytes status = report(5, 0, {1, 2});
  status[0] = 0x13;  // a status report is not a debug reply
  EXPECT_FALSE(caches.decode_reply(status));
  EXPECT_EQ(caches.read_sfr(0, 512), before);
  EXPECT_EQ(caches.chip_pc(), 0);
  // A report cut short reads as zeros beyond its end; a long one is cut.
  EXPECT_TRUE(caches.decode_reply(Bytes{DEBUG_REPLY_KIND, 0, 5, 0, 0, 0, 0x42}));
  EXPECT_EQ(caches.chip_pc(), 0x42);
  EXPECT_FALSE(caches.decode_reply({}));
  Bytes long_report(4096, 0x11);
  long_report[0] = DEBUG_REPLY_KIND;
  long_report[2] = 5;
  EXPECT_TRUE(caches.decode_reply(long_report));
  EXPECT_EQ(caches.chip_pc(), 0x1111);
}

using ReplyHandoverTest = DebugFixture;

// The receiver decodes register blocks while the user-interface thread answers reads from the
// cache: every answer holds one whole block, never half of an older one.
TEST_F(ReplyHandoverTest, CachedAnswersAreNeverTorn) {
  replies.server = nullptr;  // requests from the receiver are only counted here
  command({CMD_READ, SPACE_DATA, 0, 32});
  ticks(9);
  sockets.take(IDE);
  ASSERT_TRUE(state().sfr_valid);

  server->on_debug_reply(report(1, 0x00, Bytes(32, 0)));

  std::atomic<bool> stop{false};
  std::atomic<int> decoded{0};
  std::thread receiver([&] {
    for (uint8_t generation = 1; !stop; ++generation) {
      server->on_debug_reply(report(1, 0x00, Bytes(32, generation)));
      ++decoded;
    }
  });
  int torn = 0;
  for (int reads = 0; reads < 2000 || decoded < 20000; ++reads) {
    command({CMD_READ, SPACE_DATA, 0, 32});
    Bytes answer = sockets.take(IDE);
    if (answer.size() != 36 || !std::all_of(answer.begin() + 4, answer.end(), [&](uint8_t b) { return b == answer[4]; }))
      ++torn;
  }
  stop = true;
  receiver.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(replies.requests, 0);
}

}  // namespace
}  // namespace debug_test
