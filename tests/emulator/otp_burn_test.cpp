// Burns through the model's calls, read back from its chip; refusals and failures, each from
// a scenario, with the log line the host writes for it.

#include <gtest/gtest.h>

#include <cstring>

#include "emulator_fixture.h"
#include "usb/status_dispatch.h"

namespace emu_test {
namespace {

using Codes = std::vector<uint8_t>;

TEST(OtpBurn, FourKPositionOneLandsAtItsPlaceAndVerifies) {
  // With position 0 already used, position 1 is the next one free.
  auto device = device_for("[chip]\nmode = 4K\npositions = 0\n");
  ModelCalls host(*device);
  Program p = make_program(P4K_1, 7);
  p.words[5] |= 0x4000;  // a breakpoint travels in bit 14 and is not burned
  // 38 answers 0x18, 40 and 42 answer the single block, and 44 and 46 the information block.
  EXPECT_EQ(codes(burn(host, p)), (Codes{38, 40, 42, 44, 46}));

  const emu::OtpChip chip = device->chip();
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(chip.main[size_t(0x1000 + i)], p.words[size_t(i)] & 0x3FFF) << i;
  EXPECT_EQ(chip.mode, emu::OtpMode::K4);
  // One bit for each used position: bit 0 from the scenario, bit 1 from this burn.
  EXPECT_EQ(chip.used, 0b11);
  EXPECT_EQ(chip.config[2], 0x3EFF);
  // info_block puts the configuration words at 6 to 8, so word 7 is the second of them, 0x3BFF for
  // 4K.
  EXPECT_EQ(chip.info[1][7], 0x3BFF);
  // The target counts from the start of the program, not of the chip: the breakpoint is at 5, not
  // at 0x1005.
  EXPECT_TRUE(device->target().breakpoints.test(5));
  EXPECT_EQ(device->target().program[5], p.words[5] & 0x3FFF);
}

TEST(OtpBurn, EightKGoesInTwoBlocksAndTheSameProgramBurnsAgain) {
  auto device = device_for("");
  ModelCalls host(*device);
  const Program p = make_program(P8K, 3);
  // 8192 words are two blocks of 4096, so the pair 40, 42 comes twice before the information
  // block.
  EXPECT_EQ(codes(burn(host, p)), (Codes{38, 40, 42, 40, 42, 44, 46}));
  EXPECT_TRUE(std::equal(p.words.begin(), p.words.end(), device->chip().main.begin()));
  // One position, so nothing refuses a second burn: the same words program over themselves.
  EXPECT_EQ(codes(burn(host, p)), (Codes{38, 40, 42, 40, 42, 44, 46}));
}

TEST(OtpBurn, ADifferentProgramOverAnEightKChipFailsVerificationAtTheFirstBitThatCannotReturn) {
  auto device = device_for("");
  ModelCalls host(*device);
  Program first = make_program(P8K, 1);
  // make_program is used here for its configuration and size only; every word is replaced so that
  // a single one differs from the erased value.
  first.words.fill(0x3FFF);
  first.words[0x1234] = 0x3FF0;
  ASSERT_EQ(codes(burn(host, first)).back(), 46);
  Program second = first;
  second.words[0x1234] = 0x000F;  // needs bits 0-3 back at 1
  const auto reports = burn(host, second);
  // Word 0x1234 lies in the second block, which starts at word 0x1000, so the first block still
  // verifies with 42.
  ASSERT_EQ(codes(reports), (Codes{38, 40, 42, 40, 43}));
  EXPECT_EQ(le16(reports.back(), 6), 0x1234);  // adr
  EXPECT_EQ(le16(reports.back(), 8), 0x000F);  // org
  // The cells keep only the bits set in both words: 0x3FF0 & 0x000F = 0.
  EXPECT_EQ(le16(reports.back(), 10), 0x0000); // rd: what the cells hold now
}

TEST(OtpBurn, OneKPositionThreeIsAskedForAtHalfItsWordAddress) {
  auto device = device_for("[chip]\nmode = 1K\npositions = 0 1 2\n");
  ModelCalls host(*device);
  const Program p = make_program(P1K_3, 9);
  // burn sends 0x0C00 >> 1 = 0x0600 as the address, while the words must land at 0x0C00, as
  // checked below.
  EXPECT_EQ(codes(burn(host, p)), (Codes{38, 40, 42, 44, 46}));
  const emu::OtpChip chip = device->chip();
  EXPECT_TRUE(std::equal(p.words.begin(), p.words.begin() + 1024, chip.main.begin() + 0x0C00));
  EXPECT_EQ(chip.used, 0b1111);
  EXPECT_EQ(chip.config[2] >> 8, 0x07);  // the chip's position field now names position 3
}

TEST(OtpBurn, SecondBurnOfTheSamePositionIsRefusedBeforeAnythingIsWritten) {
  auto device = device_for("");
  ModelCalls host(*device);
  ASSERT_EQ(codes(burn(host, make_program(P2K_1, 1))), (Codes{38, 37}));  // blank chip: position 0 first
  ASSERT_EQ(codes(burn(host, make_program(P2K_0, 1))).back(), 46);
  ASSERT_EQ(codes(burn(host, make_program(P2K_1, 2))).back(), 46);
  const emu::OtpChip before = device->chip();

  const Program again = make_program(P2K_1, 3);
  const auto reports = burn(host, again);
  ASSERT_EQ(codes(reports), (Codes{38, 31}));
  EXPECT_EQ(device->chip(), before);
  // The host compares the chip's position field (byte 11) with its file's.
  const uint8_t chip_field = reports.back()[11];
  const uint8_t file_field = uint8_t(again.config[2] >> 8);
  EXPECT_STREQ(usb::position_line(reports.back()[2], chip_field, file_field), "芯片2K模式该位置已经烧录过一次，不能再次烧录！%dms\n");
}

TEST(OtpBurn, WhatOneDeviceBurnsTheNextFindsThroughTheChipFile) {
  const std::string file = temp_path("otp_burn_chip.txt");
  // Clears a leftover from an earlier run, whose used positions would change the answers below.
  std::remove(file.c_str());
  const std::string scenario = "[chip]\nfile = " + file + "\n";
  {
    // The inner scope destroys the first device before the second one opens the same chip file.
    auto device = device_for(scenario);
    ModelCalls host(*device);
    ASSERT_EQ(codes(burn(host, make_program(P4K_0, 4))).back(), 46);
  }
  auto device = device_for(scenario);
  ModelCalls host(*device);
  // One position is still free, so 0x18 succeeds with 38 and the refusal comes only when 0x19
  // names the used position. With both used, the last burn below gets 30 in answer to 0x18 itself.
  EXPECT_EQ(codes(burn(host, make_program(P4K_0, 5))), (Codes{38, 30}));
  EXPECT_EQ(codes(burn(host, make_program(P4K_1, 5))).back(), 46);
  EXPECT_EQ(codes(burn(host, make_program(P4K_1, 5))), Codes{30});  // both used: refused at once
  std::remove(file.c_str());
}

// What the target's program writes to the data EEPROM stays in the chip: the next device made
// from the chip file runs a program that reads it back.
TEST(OtpBurn, TheDataEepromOutlivesTheDeviceInTheChipFile) {
  const std::string file = temp_path("eeprom_chip.txt");
  std::remove(file.c_str());
  const std::string scenario = "[chip]\nfile = " + file + "\n";
  auto burn_and_run = [&](const Place& place, std::vector<uint16_t> words) {
    auto device = device_for(scenario);
    ModelCalls host(*device);
    Program p = make_program(place, 1);
    p.words.fill(0x3FFF);
    words.back() |= 0x4000;  // a breakpoint on the last word, a goto to itself
    std::copy(words.begin(), words.end(), p.words.begin());
    EXPECT_EQ(codes(burn(host, p)).back(), 46);
    EXPECT_EQ(host.qen_write({0x14}), 0);
    EXPECT_EQ(codes(host.reports().take(2)), (Codes{9, 11}));
    return std::pair{device->chip(), device->target()};
  };
  // Bank 2: EEADR 5, EEDATA 0x5A; bank 3: WREN, 0x55 and 0xAA to EECON2, WR, wait for WR.
  const auto [chip, written] = burn_and_run(
      P4K_0, {0x1703, 0x3005, 0x008D, 0x305A, 0x008C, 0x1683, 0x150C, 0x3055, 0x008D, 0x30AA, 0x008D, 0x148C,
              0x188C, 0x280C, 0x280E});
  EXPECT_EQ(chip.eeprom[5], 0x5A);
  EXPECT_GE(written.cycles, 20'000u) << "the write's 4 ms at 20 MHz";
  // Bank 2: EEADR 5; bank 3: RD; EEDATA into 0x20 of bank 0.
  const auto [chip_again, read] =
      burn_and_run(P4K_1, {0x1703, 0x3005, 0x008D, 0x1683, 0x140C, 0x1283, 0x080C, 0x1303, 0x00A0, 0x2809});
  EXPECT_EQ(chip_again.eeprom[5], 0x5A);
  EXPECT_EQ(read.data[0x20], 0x5A);
  std::remove(file.c_str());
}

// Every refusal and failure of a download, from the chip's state or from a fault.
struct BurnCase {
  const char* name;
  const char* scenario;
  Place place;
  BurnOptions options;
  Codes expected;
  // Null where the line is not checked, which includes every case that expects no report at all.
  const char* host_line;  // the host's log line for the last status
};

// A list without a leading 38 ends at 0x18; 38 followed by a refusal ends at the first 0x19, which
// names the position. The options {3, 2000} leave out the fourth piece of the first block, and
// {-1, 300} shortens the wait for devices that stay silent.
const BurnCase BURN_CASES[] = {
    {"chip absent", "[chip]\npresent = no\n", P8K, {}, {34}, "芯片初始化错误！%dms\n"},
    {"chip in 512 mode", "[chip]\nmode = 512\npositions = 0\n", P8K, {}, {33}, "芯片目前不支持512字节烧录模式！%dms\n"},
    {"4K chip full", "[chip]\nmode = 4K\npositions = 0 1\n", P4K_1, {}, {30},
     "芯片4K模式位置已经烧录过一次，不能再次烧录！%dms\n"},
    {"2K chip full", "[chip]\nmode = 2K\npositions = 0 1 2 3\n", P2K_1, {}, {31}, nullptr},
    {"1K chip full", "[chip]\nmode = 1K\npositions = 0 1 2 3 4 5 6 7\n", P1K_1, {}, {32}, nullptr},
    {"blank chip, position 1", "", P1K_1, {}, {38, 37}, "芯片是空片，OTP_KMODE请选0！%dms\n"},
    {"4K chip, 2K program", "[chip]\nmode = 4K\npositions = 0\n", P2K_1, {}, {38, 29},
     "程序配置字信息与烧录芯片配置信息不一致，不能烧录！%dms\n"},
    {"1K position used", "[chip]\nmode = 1K\npositions = 0 1 2\n", P1K_2, {}, {38, 32}, nullptr},
    {"piece missing", "", P8K, {3, 2000}, {38, 41}, "OTP 写入错误! %dms\n"},
    {"8K chip burned by another programmer", "[chip]\nmode = 8K\npositions = 0\n", P8K, {}, {38, 40, 43},
     "芯片MAIN 校验错误! %dms\n"},
    {"initialise error", "[faults]\notp_init = 39\n", P8K, {}, {39}, "OTP 初始化错误! %dms\n"},
    {"checksum error", "[faults]\notp_init = 36\n", P8K, {}, {36}, "芯片校验和错误！%dms\n"},
    {"block write error", "[faults]\nblock.2 = 41\n", P8K, {}, {38, 40, 42, 41}, "OTP 写入错误! %dms\n"},
    {"block verify error", "[faults]\nblock.1 = 43\n", P8K, {}, {38, 40, 43}, "芯片MAIN 校验错误! %dms\n"},
    {"information write error", "[faults]\ninfo = 45\n", P4K_0, {}, {38, 40, 42, 45}, "OTP IFEN 写入错误! %dms\n"},
    {"information verify error", "[faults]\ninfo = 47\n", P4K_0, {}, {38, 40, 42, 44, 47}, "芯片IFEN 校验错误! %dms\n"},
    {"undefined status", "[faults]\ninfo = 48\n", P4K_0, {}, {38, 40, 42, 48}, "USB信息返回错误! %dms\n"},
    {"silent at initialise", "[faults]\notp_init = silent\n", P8K, {-1, 300}, {}, nullptr},
    {"silent at block 2", "[faults]\nblock.2 = silent\n", P8K, {-1, 300}, {38, 40, 42}, nullptr},
    {"silent at information block", "[faults]\ninfo = silent\n", P2K_0, {-1, 300}, {38, 40, 42}, nullptr},
};

TEST(OtpBurn, EveryRefusalAndFailureComesFromAScenario) {
  for (const BurnCase& c : BURN_CASES) {
    SCOPED_TRACE(c.name);
    auto device = device_for(c.scenario);
    ModelCalls host(*device);
    const emu::OtpChip before = device->chip();
    const auto reports = burn(host, make_program(c.place, 11), c.options);
    EXPECT_EQ(codes(reports), c.expected);
    // The 31 and 32 cases have no line here: for a 2K chip it depends on comparing position
    // fields, as in the second-burn test above.
    if (c.host_line) {
      EXPECT_STREQ(usb::status_row(reports.back()[2]).format, c.host_line);
    }
    // A refusal at the start writes nothing.
    if (!c.expected.empty() && c.expected.size() <= 2 && c.expected.back() != 41 && c.expected.back() != 42) {
      // Longer lists are left out because a block had been written by then, and the missing piece
      // is left out by its 41.
      EXPECT_EQ(device->chip(), before);
    }
  }
}

TEST(OtpBurn, PositionRefusalsCarryTheChipsPositionFieldAtByteEleven) {
  auto device = device_for("[chip]\nmode = 1K\npositions = 0 1 2 3 4 5\n");
  ModelCalls host(*device);
  const auto reports = burn(host, make_program(P1K_1, 1));
  // Two of the eight positions are free, so 0x18 succeeds; position 1 is used, so the block
  // command is refused.
  ASSERT_EQ(codes(reports), (Codes{38, 32}));
  // The field describes the chip's own position, 5, not the requested position 1. It is the high
  // byte of the third configuration word.
  EXPECT_EQ(reports.back()[11], 0x03);  // position 5's code
  EXPECT_EQ(reports.back()[11], device->chip().config[2] >> 8);
}

}  // namespace
}  // namespace emu_test
