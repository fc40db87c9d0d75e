// The firmware update through the bootloader, as the host's sender makes it.

#include <gtest/gtest.h>

#include "emulator_fixture.h"

namespace emu_test {
namespace {

using Codes = std::vector<uint8_t>;

// The i >> 8 term makes neighbouring 256-byte pieces differ: byte 0 is 0 and byte 256 is 1, where
// i * 31 alone would repeat. A piece stored at a neighbour's offset therefore shows in the
// comparison.
std::vector<uint8_t> firmware_file(size_t length) {
  std::vector<uint8_t> f(length);
  for (size_t i = 0; i < length; ++i) f[i] = uint8_t(i * 31 + (i >> 8));
  return f;
}

TEST(Bootloader, AGoodUpdateLandsInTheFlashAndChangesTheVersion) {
  auto device = device_for("[device]\nfirmware = 1111 2222\nupdated_firmware = ADC0 2006\n");
  ModelCalls host(*device);
  ASSERT_EQ(host.qen_iap(9, 0, 0, 0), 0);
  EXPECT_TRUE(device->in_bootloader());
  const auto file = firmware_file(5000);
  EXPECT_EQ(codes(update_firmware(host, file)), (Codes{13, 13, 13, 13}));  // three blocks, then the close
  ASSERT_EQ(host.qen_iap(7, 0, 0, 0), 0);
  EXPECT_FALSE(device->in_bootloader());

  const auto flash = device->firmware_flash();
  EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin()));
  // The file fills two blocks and 904 bytes of the third; update_firmware pads that block with
  // 0xFF up to 3 * 0x800 = 6144.
  EXPECT_TRUE(std::all_of(flash.begin() + 5000, flash.begin() + 6144, [](uint8_t b) { return b == 0xFF; }));
  ASSERT_EQ(host.qen_iap(8, 0, 0, 0), 0);
  const auto version = host.reports().take(2)[0];
  EXPECT_EQ(version[2], 27);
  // Each version word arrives low byte first: 0xADC0 as C0 AD, 0x2006 as 06 20.
  EXPECT_EQ(std::vector<uint8_t>(version.begin() + 12, version.begin() + 16), (std::vector<uint8_t>{0xC0, 0xAD, 0x06, 0x20}));
}

TEST(Bootloader, ACorruptedBlockFailsVerificationAndTheCloseFailsToo) {
  auto device = device_for("");
  ModelCalls host(*device);
  host.qen_iap(9, 0, 0, 0);
  const auto file = firmware_file(0x1800);
  // 0x1800 bytes make three blocks. The one at index 1 answers 12, so the sender stops there and
  // sends neither the third block nor the close.
  EXPECT_EQ(codes(update_firmware(host, file, 1)), (Codes{13, 12}));
  // The close is sent by hand because update_firmware returned before its own command 6.
  ASSERT_EQ(host.qen_iap(6, 0, uint16_t(file.size()), host_cksum(file.data(), file.size())), 0);
  EXPECT_EQ(codes(host.reports().take(1)), Codes{14});
}

TEST(Bootloader, WholeFlashAndEmptyFileClose) {
  auto device = device_for("");
  ModelCalls host(*device);
  host.qen_iap(9, 0, 0, 0);
  EXPECT_EQ(codes(update_firmware(host, {})), Codes{13});  // length 0, checksum 0xFFFF
  host.qen_iap(9, 0, 0, 0);
  const auto codes_full = codes(update_firmware(host, firmware_file(0x10000)));  // length travels as 0
  // 0x10000 / 0x800 = 32 blocks, plus one answer for the close.
  EXPECT_EQ(codes_full.size(), 33u);
  EXPECT_TRUE(std::all_of(codes_full.begin(), codes_full.end(), [](uint8_t c) { return c == 13; }));
}

TEST(Bootloader, EachFailureHasItsStatus) {
  const auto block = firmware_file(0x800);
  const uint16_t c = host_cksum(block.data(), block.size());
  const struct {
    const char* name;
    const char* scenario;
    bool enter;
    // -1 matches no piece, so all eight are sent.
    int skip_piece;
    uint16_t address;
    Codes expected;
  } cases[] = {
      {"not in the bootloader", "", false, -1, 0, {10}},
      {"address not a page", "", true, -1, 0x0400, {10}},
      {"a piece missing", "", true, 2, 0, {11}},
      {"fault at block 1", "[faults]\nboot_block.1 = 11\n", true, -1, 0, {11}},
      {"silent at block 1", "[faults]\nboot_block.1 = silent\n", true, -1, 0, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto device = device_for(k.scenario);
    ModelCalls host(*device);
    if (k.enter) host.qen_iap(9, 0, 0, 0);
    for (int p = 0; p < 8; ++p)
      if (p != k.skip_piece) host.otp_send(uint16_t(p * 256), &block[size_t(p * 256)], 256);
    // The call itself returns 0 even in the failing cases; the refusal comes back as a report.
    ASSERT_EQ(host.qen_iap(5, k.address, 0x800, c), 0);
    // Reading goes on until 200 ms pass without a report, so a surplus answer would show as well
    // as a missing one.
    std::vector<Report> got;
    Report r;
    while (host.reports().next(r, 200)) got.push_back(r);
    EXPECT_EQ(codes(got), k.expected);
  }
}

TEST(Bootloader, CloseFaultsAnswerAsTheScenarioSays) {
  for (const auto& [scenario, expected] : std::vector<std::pair<std::string, Codes>>{
           {"[faults]\nboot_close = 14\n", {13, 14}}, {"[faults]\nboot_close = silent\n", {13}}}) {
    auto device = device_for(scenario);
    ModelCalls host(*device);
    host.qen_iap(9, 0, 0, 0);
    // 100 bytes make one block, whose 13 comes before the faulty close. The silent case ends after
    // the 300 ms wait.
    EXPECT_EQ(codes(update_firmware(host, firmware_file(100), -1, 300)), expected) << scenario;
  }
}

}  // namespace
}  // namespace emu_test
