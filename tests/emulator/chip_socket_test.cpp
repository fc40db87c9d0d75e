// The chip socket as a production line rehearses on it: the blank check the host asks before a
// burn, chips taken out and put in (told to the host, and each one removed kept as a chip file),
// and a scenario's chips that fail verification or come burned, by number or by rhythm.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emulator_fixture.h"
#include "image/otp_modes.h"
#include "model/chip_file.h"
#include "model/otp_chip.h"
#include "model/scenario.h"
#include "usb/commands.h"

namespace emu_test {
namespace {

using Codes = std::vector<uint8_t>;

// The host's blank check for a place and the one status that answers it.
uint8_t blank_check(HostCalls& host, int first, int words) {
  const auto command = usb::blank_check_command(uint16_t(first), uint16_t(words));
  EXPECT_EQ(host.qen_write({command.begin(), command.end()}), 0);
  const auto answer = host.reports().take(1);
  return answer.empty() ? 0 : answer[0][2];
}

// Puts chip into the socket in place of the one there, as a test's own chip.
void insert(emu::Device& device, HostCalls& host, const emu::OtpChip& chip) {
  if (device.remove_chip()) {
    EXPECT_EQ(codes(host.reports().take(1)), Codes{emu::ST_CHIP_REMOVED});
  }
  ASSERT_TRUE(device.insert_chip(chip));
  EXPECT_EQ(codes(host.reports().take(1)), Codes{emu::ST_CHIP_INSERTED});
}

// A folder of this test alone, empty.
std::string fresh_dir(const std::string& name) {
  const std::string dir = temp_path(name);
  std::filesystem::remove_all(dir);
  return dir;
}

emu::OtpChip chip_file(const std::string& path) {
  emu::OtpChip chip;
  std::string error;
  EXPECT_EQ(emu::load_chip_file(path, chip, &error), emu::ChipFileResult::Loaded) << path << ": " << error;
  return chip;
}

TEST(BlankCheck, EveryPositionOfEveryModeIsBlankUntilAWordIsWrittenOrItIsMarkedUsed) {
  auto device = device_for("");
  ModelCalls host(*device);
  for (size_t row = 0; row < std::size(image::OTP_MODES); ++row) {
    const image::OtpMode& mode = image::OTP_MODES[row];
    for (int p = 0; p < mode.positions; ++p) {
      SCOPED_TRACE(std::string(mode.name) + " position " + std::to_string(p));
      const int first = p * mode.words;
      // A neighbour in the same mode, which what happens at p must leave blank.
      const int other = (p + 1) % mode.positions * mode.words;
      insert(*device, host, emu::OtpChip());
      EXPECT_EQ(blank_check(host, first, mode.words), emu::ST_BLANK_CHECK_PASSED);

      emu::OtpChip written;
      written.main[size_t(first + mode.words - 1)] = 0x3FFE;  // one bit of the position's last word
      insert(*device, host, written);
      EXPECT_EQ(blank_check(host, first, mode.words), emu::ST_BLANK_CHECK_FAILED);
      if (mode.positions > 1) {
        EXPECT_EQ(blank_check(host, other, mode.words), emu::ST_BLANK_CHECK_PASSED);
      }

      if (!mode.burns || p >= emu::OtpChip::SLOTS) continue;
      // Used, though every word of it still reads erased (a program of 0x3FFF words).
      emu::OtpChip used;
      used.mark_burned({emu::OtpMode(row), p});
      std::fill(used.main.begin(), used.main.end(), emu::OtpChip::BLANK);
      insert(*device, host, used);
      EXPECT_EQ(blank_check(host, first, mode.words), emu::ST_BLANK_CHECK_FAILED);
      if (mode.positions > 1) {
        EXPECT_EQ(blank_check(host, other, mode.words), emu::ST_BLANK_CHECK_PASSED);
      }
      // The 8K chip's one position covers every smaller one.
      if (mode.positions == 1) {
        EXPECT_EQ(blank_check(host, 0x1C00, 0x400), emu::ST_BLANK_CHECK_FAILED);
      }
    }
  }
}

TEST(BlankCheck, AChipBurnedThroughTheHostIsNotBlankThereAndAMalformedPlaceIsRefused) {
  auto device = device_for("[chip]\nmode = 2K\npositions = 0\n");
  ModelCalls host(*device);
  ASSERT_EQ(codes(burn(host, make_program(P2K_1, 3))).back(), emu::ST_IFEN_VERIFIED);
  const emu::OtpChip burned = device->chip();
  EXPECT_EQ(blank_check(host, P2K_1.burn_offset, P2K_1.otp_size), emu::ST_BLANK_CHECK_FAILED);
  EXPECT_EQ(blank_check(host, 0x1000, 0x800), emu::ST_BLANK_CHECK_PASSED);
  EXPECT_EQ(device->chip(), burned) << "asking changes nothing";
  // The position after a 2K one burned is still open to the next burn there.
  EXPECT_EQ(codes(burn(host, make_program({"2K/2", {0x3FFF, 0x39FF, 0x39FF}, 2048, 0x1000}, 4))).back(),
            emu::ST_IFEN_VERIFIED);

  // Not a position of any mode, past the chip's end, or the parameters cut short: the report
  // is refused as malformed and nothing answers it.
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{0x1B, 0x00, 0x04, 0x00, 0x08},
                                          std::vector<uint8_t>{0x1B, 0x00, 0x00, 0x00, 0x03},
                                          std::vector<uint8_t>{0x1B, 0x00, 0x20, 0x00, 0x04},
                                          std::vector<uint8_t>{0x1B, 0x00, 0x00}}) {
    EXPECT_NE(host.qen_write(bad), 0);
  }
  Report none;
  EXPECT_FALSE(host.reports().next(none, 50));

  ASSERT_TRUE(device->remove_chip());
  EXPECT_EQ(codes(host.reports().take(1)), Codes{emu::ST_CHIP_REMOVED});
  EXPECT_EQ(blank_check(host, 0x1000, 0x800), emu::ST_CHIP_INIT_ERROR) << "no chip is neither blank nor used";
}

TEST(ChipSocket, RemovalAndInsertionAreToldAndAnEmptySocketAnswersAsNoChip) {
  auto device = device_for("");
  ModelCalls host(*device);
  EXPECT_FALSE(device->insert_chip()) << "a chip is in the socket";
  EXPECT_EQ(device->chip_number(), 1);

  // Taken out in the middle of a burn: the burn has lost its chip.
  const Program program = make_program(P4K_0, 1);
  ASSERT_EQ(host.qen_write({0x18}), 0);
  EXPECT_EQ(codes(host.reports().take(1)), Codes{emu::ST_OTP_INIT_OK});
  ASSERT_TRUE(device->remove_chip());
  EXPECT_EQ(codes(host.reports().take(1)), Codes{emu::ST_CHIP_REMOVED});
  EXPECT_FALSE(device->remove_chip());
  EXPECT_FALSE(device->chip().present);
  EXPECT_EQ(codes(burn(host, program)), Codes{emu::ST_CHIP_INIT_ERROR});

  ASSERT_TRUE(device->insert_chip());
  EXPECT_EQ(codes(host.reports().take(1)), Codes{emu::ST_CHIP_INSERTED});
  EXPECT_EQ(device->chip_number(), 2);
  EXPECT_EQ(device->chip(), emu::OtpChip()) << "a fresh chip is blank";
  EXPECT_EQ(codes(burn(host, program)).back(), emu::ST_IFEN_VERIFIED);

  device->swap_chip();
  EXPECT_EQ(codes(host.reports().take(2)), (Codes{emu::ST_CHIP_REMOVED, emu::ST_CHIP_INSERTED}));
  EXPECT_EQ(device->chip_number(), 3);
  EXPECT_TRUE(device->chip().blank());

  // A device nobody holds has no one to tell.
  device->on_close();
  device->swap_chip();
  ASSERT_EQ(device->on_open(), 0);
  Report none;
  EXPECT_FALSE(host.reports().next(none, 50));
}

TEST(ChipSocket, EveryRemovedChipIsKeptAsAFileOfItsOwnAndNoEarlierFileIsWrittenOver) {
  const std::string dir = fresh_dir("kept");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/bench-chip-0001.txt") << "an earlier run's chip\n";
  auto device = device_for("[chips]\nkeep_removed = " + dir + "\n[chip]\nfile = " + dir + "/socket.txt\n");
  ModelCalls host(*device);
  device->set_name("bench");

  std::vector<Program> programs;
  for (uint32_t n = 0; n < 3; ++n) {
    programs.push_back(make_program(P4K_1, 10 + n));
    ASSERT_EQ(codes(burn(host, make_program(P4K_0, 20 + n))).back(), emu::ST_IFEN_VERIFIED);
    ASSERT_EQ(codes(burn(host, programs.back())).back(), emu::ST_IFEN_VERIFIED);
    device->swap_chip();
    EXPECT_EQ(codes(host.reports().take(2)), (Codes{emu::ST_CHIP_REMOVED, emu::ST_CHIP_INSERTED}));
  }
  std::string earlier;
  std::getline(std::ifstream(dir + "/bench-chip-0001.txt"), earlier);
  EXPECT_EQ(earlier, "an earlier run's chip");
  for (size_t n = 0; n < programs.size(); ++n) {
    SCOPED_TRACE(n);
    const emu::OtpChip kept = chip_file(dir + "/bench-chip-000" + std::to_string(n + 2) + ".txt");
    EXPECT_EQ(kept.used, 0x03);
    EXPECT_TRUE(std::equal(programs[n].words.begin(), programs[n].words.begin() + 4096, kept.main.begin() + 0x1000));
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/bench-chip-0005.txt"));
  EXPECT_EQ(chip_file(dir + "/socket.txt"), emu::OtpChip()) << "the socket's own file holds the fresh chip";
}

TEST(ChipSocket, TheScenariosChipsFailVerificationOrComeBurnedByNumberAndByRhythm) {
  const std::string dir = fresh_dir("rhythm");
  auto device = device_for("[chips]\nfail_verify = 2\nfail_verify_every = 7\nfail_verify_word = 0123\n"
                           "not_blank = 3\nnot_blank_every = 11\nkeep_removed = " + dir + "\n");
  ModelCalls host(*device);
  constexpr Place P1K_0{"1K/0", {0x3FFF, 0x38FF, 0x3FFF}, 1024, 0x0000};
  const Program program = make_program(P1K_0, 4);
  ASSERT_NE(program.words[0x123] & 0x3FFF, 0x3FFF);
  for (int n = 1; n <= 80; ++n) {
    SCOPED_TRACE("chip " + std::to_string(n));
    ASSERT_EQ(device->chip_number(), n);
    const bool not_blank = n == 3 || n % 11 == 0;
    const bool fails = n == 2 || n % 7 == 0;
    if (not_blank) {
      EXPECT_EQ(blank_check(host, 0, 1024), emu::ST_BLANK_CHECK_FAILED);
    } else {
      EXPECT_EQ(blank_check(host, 0, 1024), emu::ST_BLANK_CHECK_PASSED);
      const auto answer = burn(host, program);
      ASSERT_FALSE(answer.empty());
      if (fails) {
        EXPECT_EQ(codes(answer), (Codes{38, 40, emu::ST_MAIN_VERIFY_ERROR}));
        EXPECT_EQ(le16(answer.back(), 6), 0x123);
        EXPECT_EQ(le16(answer.back(), 10), 0x3FFF) << "the cell kept its erased bits";
      } else {
        EXPECT_EQ(answer.back()[2], emu::ST_IFEN_VERIFIED);
      }
    }
    device->swap_chip();
    host.reports().take(2);
  }
  // What each kept chip holds says what happened to it.
  const emu::OtpChip seventh = chip_file(dir + "/emu-chip-0007.txt");
  EXPECT_EQ(seventh.stuck_word, 0x123);
  EXPECT_EQ(seventh.main[0x123], 0x3FFF);
  EXPECT_EQ(chip_file(dir + "/emu-chip-0033.txt").main[0], 0x0000) << "burned before it came";
  EXPECT_EQ(chip_file(dir + "/emu-chip-0001.txt").used, 0x01);
  EXPECT_EQ(chip_file(dir + "/emu-chip-0077.txt").stuck_word, 0x123) << "both at once";
}

TEST(ChipSocket, TheScenariosOperatorSwapsAChipOnceItsBurnHasEndedOrItIsFoundNotBlank) {
  auto device = device_for("[chips]\nswap_after = 20\nnot_blank = 2\n");
  ModelCalls host(*device);
  const Codes swapped{emu::ST_CHIP_REMOVED, emu::ST_CHIP_INSERTED};
  EXPECT_EQ(blank_check(host, 0, 0x1000), emu::ST_BLANK_CHECK_PASSED);
  Report none;
  EXPECT_FALSE(host.reports().next(none, 60)) << "a blank chip stays for its burn";

  EXPECT_EQ(codes(burn(host, make_program(P4K_0, 1))).back(), emu::ST_IFEN_VERIFIED);
  EXPECT_EQ(codes(host.reports().take(2)), swapped);
  EXPECT_EQ(device->chip_number(), 2);
  EXPECT_EQ(blank_check(host, 0, 0x1000), emu::ST_BLANK_CHECK_FAILED);
  EXPECT_EQ(codes(host.reports().take(2)), swapped);

  // A burn refused at its first block ends too; the next chip is there for the next burn.
  EXPECT_EQ(codes(burn(host, make_program(P4K_1, 2))), (Codes{38, emu::ST_BLANK_CHIP_KMODE}));
  EXPECT_EQ(codes(host.reports().take(2)), swapped);
  EXPECT_EQ(device->chip_number(), 4);
  EXPECT_TRUE(device->chip().blank());
}

}  // namespace
}  // namespace emu_test
