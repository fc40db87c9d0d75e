// Scenario files, flags and chip files: what they set, and clear messages for what they cannot.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "model/chip_file.h"
#include "model/device.h"
#include "model/scenario.h"

namespace emu {
namespace {

TEST(Scenario, EverySettingOfTheDocumentedExample) {
  const char* text =
      "# a chip with 2K positions 0 and 1 used, slow reports, and trouble at block 1\n"
      "[device]\n"
      "firmware = ADC0 2005\n"
      "updated_firmware = ADC0:2006\n"
      "report_time = full-speed   ; 1 ms a report\n"
      "clock_hz = 20000000\n"
      "[chip]\n"
      "mode = 2K\n"
      "positions = 0, 1\n"
      "config = 3FFF 39FF 3BEF\n"
      "[faults]\n"
      "fail_uart = no\n"
      "fail_connect = yes\n"
      "refuse_open = off\n"
      "connect = 34\n"
      "otp_init = silent\n"
      "block.1 = 43\n"
      "info = 47\n"
      "boot_block.3 = 12\n"
      "boot_close = 14\n"
      "unplug_after_pieces = 12\n";
  Scenario s;
  std::string error;
  ASSERT_TRUE(parse_scenario(text, "example.ini", s, &error)) << error;
  EXPECT_EQ(s.firmware, (FirmwareVersion{0xADC0, 0x2005}));
  EXPECT_EQ(s.updated_firmware, (FirmwareVersion{0xADC0, 0x2006}));
  EXPECT_EQ(s.report_time_ms, 1);
  EXPECT_EQ(s.clock_hz, 20'000'000u);
  EXPECT_EQ(s.chip_mode, OtpMode::K2);
  EXPECT_EQ(s.chip_positions, (std::vector<int>{0, 1}));
  EXPECT_EQ(s.chip_config, (ConfigWords{0x3FFF, 0x39FF, 0x3BEF}));
  EXPECT_FALSE(s.fail_uart);
  EXPECT_TRUE(s.fail_connect);
  EXPECT_FALSE(s.refuse_open);
  EXPECT_EQ(s.unplug_after_pieces, 12);
  ASSERT_TRUE(s.fault(Step::Connect));
  EXPECT_EQ(s.fault(Step::Connect)->status, 34);
  EXPECT_TRUE(s.fault(Step::OtpInit)->silent);
  EXPECT_EQ(s.fault(Step::Block, 1)->status, 43);
  EXPECT_EQ(s.fault(Step::Block, 2), nullptr);
  EXPECT_EQ(s.fault(Step::Info)->status, 47);
  EXPECT_EQ(s.fault(Step::BootBlock, 3)->status, 12);
  EXPECT_EQ(s.fault(Step::BootClose)->status, 14);

  OtpChip chip;
  ASSERT_TRUE(build_chip(s, chip, &error)) << error;
  EXPECT_EQ(chip.mode, OtpMode::K2);
  EXPECT_EQ(chip.used, 0b11);
  EXPECT_EQ(chip.config, (ConfigWords{0x3FFF, 0x39FF, 0x3BEF}));
  EXPECT_EQ(chip.main[0x0800], 0);
  EXPECT_EQ(chip.main[0x1000], OtpChip::BLANK);
}

TEST(Scenario, BurnedPositionsWithoutConfigurationGetThePlacesOwnWords) {
  Scenario s;
  s.chip_mode = OtpMode::K1;
  s.chip_positions = {0, 1, 2};
  OtpChip chip;
  std::string error;
  ASSERT_TRUE(build_chip(s, chip, &error)) << error;
  // Position 2 of 1K mode: OTP_KMOD 0x4F, OTP_MODE 0.
  EXPECT_EQ(chip.config[1] & 0x2700, 0x2000);
  EXPECT_EQ(chip.config[2] >> 8, 0x0F);
  EXPECT_EQ(decode_place(chip.config), (BurnPlace{OtpMode::K1, 2}));
}

TEST(Scenario, BadFilesAreReportedWithTheirLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[device]\nfirmware = ADC0\n", "s.ini:2: expected 2 hex words"},
      {"[device]\nreport_time = fast\n", "s.ini:2: report_time is milliseconds 0-1000 or 'full-speed'"},
      {"[device]\nclock_hz = 20MHz\n", "s.ini:2: clock_hz is a clock in Hz 0-1000000000 (0: unpaced)"},
      {"[device]\nclock_hz = 1000000001\n", "s.ini:2: clock_hz is a clock in Hz 0-1000000000 (0: unpaced)"},
      {"\n\n[chip]\nmode = 3K\n", "s.ini:4: unknown mode '3K' (8K, 4K, 2K, 1K or 512)"},
      {"[chip]\npositions = 0 9\n", "s.ini:2: a position is 0-7, not '9'"},
      {"[chip]\nconfig = 3FFF 3FFF 4000\n", "s.ini:2: '4000' is not a hex word up to 3FFF"},
      {"[chip]\npresent = maybe\n", "s.ini:2: expected yes or no, not 'maybe'"},
      {"[chips]\nfail_verify = 0\n", "s.ini:2: a chip is numbered from 1, not '0'"},
      {"[chips]\nnot_blank_every = seven\n", "s.ini:2: expected a number of chips (0: none), not 'seven'"},
      {"[chips]\nfail_verify_word = 2000\n", "s.ini:2: fail_verify_word is a hex program word address up to 1FFF"},
      {"[chips]\nfail_every = 3\n", "s.ini:2: unknown key 'fail_every' in [chips]"},
      {"[faults]\nblock = 43\n", "s.ini:2: 'block' needs a number from 1: block.N"},
      {"[faults]\ninfo.2 = 43\n", "s.ini:2: 'info' takes no number"},
      {"[faults]\notp_init = loud\n", "s.ini:2: a fault is 'silent' or a status number 0-255, not 'loud'"},
      {"[faults]\notp_init = 256\n", "s.ini:2: a fault is 'silent' or a status number 0-255, not '256'"},
      {"[faults]\nunplug_after_pieces = 0\n", "s.ini:2: unplug_after_pieces is a number from 1"},
      {"[faults]\nexplode = yes\n", "s.ini:2: unknown key 'explode' in [faults]"},
      {"[gadget]\nx = 1\n", "s.ini:2: unknown section [gadget]"},
      {"[chip]\nmode 4K\n", "s.ini:2: expected KEY = VALUE, not 'mode 4K'"},
      {"mode = 4K\n", "s.ini:1: a setting before any [section]"},
      {"[chip\n", "s.ini:1: a section line is [name]"},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(parse_scenario(c.text, "s.ini", s, &error)) << c.text;
    EXPECT_EQ(error, c.message);
  }
}

TEST(Scenario, SettingsThatContradictEachOtherAreRefusedWhenTheChipIsBuilt) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[chip]\npositions = 0\n", "chip positions need a chip mode"},
      {"[chip]\nmode = 4K\n", "a chip mode needs the positions burned in it"},
      {"[chip]\nmode = 4K\npositions = 2\n", "mode 4K has no position 2"},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(parse_scenario(c.text, "s.ini", s, &error)) << error;
    OtpChip chip;
    EXPECT_FALSE(build_chip(s, chip, &error));
    EXPECT_EQ(error, c.message);
  }
}

TEST(Scenario, FlagsGoThroughTheSameSettings) {
  const ScenarioFlag* mode = find_scenario_flag("--chip-mode");
  ASSERT_TRUE(mode);
  Scenario s;
  std::string error;
  EXPECT_TRUE(apply_setting(s, mode->section, mode->key, "1K", &error));
  EXPECT_EQ(s.chip_mode, OtpMode::K1);
  const ScenarioFlag* refuse = find_scenario_flag("--refuse-open");
  ASSERT_TRUE(refuse);
  EXPECT_TRUE(apply_setting(s, refuse->section, refuse->key, refuse->fixed_value, &error));
  EXPECT_TRUE(s.refuse_open);
  EXPECT_EQ(find_scenario_flag("--nonsense"), nullptr);
}

TEST(Scenario, AMissingFileAndARelativeChipFile) {
  Scenario s;
  std::string error;
  EXPECT_FALSE(load_scenario("/nonexistent/s.ini", s, &error));
  EXPECT_EQ(error, "/nonexistent/s.ini: cannot be read");

  const std::string dir = ::testing::TempDir() + "emu-scenario-" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "relative.ini";
  std::ofstream(path) << "[chip]\nfile = chip.txt\n";
  ASSERT_TRUE(load_scenario(path, s, &error)) << error;
  EXPECT_EQ(s.chip_file, dir + "chip.txt");
  std::filesystem::remove_all(dir);
}

// A folder read as an empty scenario (the default device, silently); a FIFO blocked the
// reader until someone wrote to it.
TEST(Scenario, AFolderOrAFifoIsRefusedAsScenarioOrChipFile) {
  const std::string dir = ::testing::TempDir() + "emu-not-regular-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/folder");
#ifdef _WIN32  // Windows has no FIFOs in its folders
  for (const std::string& path : {dir + "/folder"}) {
#else
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir + "/folder", dir + "/fifo"}) {
#endif
    Scenario s;
    std::string error;
    EXPECT_FALSE(load_scenario(path, s, &error));
    EXPECT_EQ(error, path + ": not a regular file");
    s.chip_file = path;
    OtpChip chip;
    EXPECT_FALSE(build_chip(s, chip, &error));
    EXPECT_EQ(error, path + ": not a regular file");
  }
  std::filesystem::remove_all(dir);
}

TEST(ChipFile, RoundTripKeepsEveryCell) {
  OtpChip chip;
  chip.mark_burned({OtpMode::K4, 1});
  chip.main[3] = 0x1234;
  chip.info[1][0] = 0x2C41;
  chip.present = false;
  chip.eeprom[0x15] = 0x5A;
  chip.eeprom[0xFF] = 0x00;
  OtpChip back;
  std::string error;
  const std::string text = chip_to_text(chip);
  EXPECT_NE(text.find("\neeprom 10 FF FF FF FF FF 5A FF"), std::string::npos) << text;
  ASSERT_TRUE(chip_from_text(text, "c", back, &error)) << error;
  EXPECT_EQ(back, chip);
  // A file from before the EEPROM was kept reads as an erased one.
  ASSERT_TRUE(chip_from_text("vuv-emu chip 1\n", "c", back, &error)) << error;
  EXPECT_EQ(back.eeprom, OtpChip().eeprom);
}

TEST(ChipFile, BadLinesAreNamed) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "chip.txt: empty chip file"},
      {"vuv-emu chip 2\n", "chip.txt:1: not a chip file (its first line must be \"vuv-emu chip 1\")"},
      {"vuv-emu chip 1\nmode 5K\n", "chip.txt:2: unknown mode '5K'"},
      {"vuv-emu chip 1\nused 0 8\n", "chip.txt:2: a used position is 0-7, not '8'"},
      {"vuv-emu chip 1\nconfig 3FFF 3FFF\n", "chip.txt:2: config takes 3 hex words up to 3FFF"},
      {"vuv-emu chip 1\n# fine\nmain 0001 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       "chip.txt:3: main takes a word address, a multiple of 16 below 2000"},
      {"vuv-emu chip 1\nmain 1FF0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4000\n", "chip.txt:2: main takes 16 hex words up to 3FFF"},
      {"vuv-emu chip 1\ninfo 8 0\n", "chip.txt:2: info takes a position 0-7"},
      {"vuv-emu chip 1\neeprom 08 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       "chip.txt:2: eeprom takes a byte address, a multiple of 16 below 100"},
      {"vuv-emu chip 1\neeprom 100 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       "chip.txt:2: eeprom takes a byte address, a multiple of 16 below 100"},
      {"vuv-emu chip 1\neeprom F0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 100\n", "chip.txt:2: eeprom takes 16 hex bytes"},
      {"vuv-emu chip 1\neeprom F0 0 0\n", "chip.txt:2: eeprom takes 16 hex bytes"},
      {"vuv-emu chip 1\nsparkle\n", "chip.txt:2: unknown line 'sparkle'"},
  };
  for (const auto& c : cases) {
    OtpChip chip;
    std::string error;
    EXPECT_FALSE(chip_from_text(c.text, "chip.txt", chip, &error)) << c.text;
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(chip, OtpChip());
  }
}

TEST(ChipFile, ABadChipFileStopsTheScenario) {
  const std::string path = ::testing::TempDir() + "emu-bad-chip-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << "vuv-emu chip 1\nmode 4K\nused x\n";
  Scenario s;
  s.chip_file = path;
  OtpChip chip;
  std::string error;
  EXPECT_FALSE(build_chip(s, chip, &error));
  EXPECT_EQ(error, path + ":3: a used position is 0-7, not 'x'");
  std::remove(path.c_str());
}

// The target's stimulus and trace are found beside the scenario; a stimulus that cannot be read
// stops the device before it exists, with the file, line and column.
TEST(Scenario, TheTargetsStimulusAndTraceAreCheckedBeforeTheDeviceRuns) {
  const std::string dir = ::testing::TempDir() + "emu-stimulus-" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "s.ini") << "[target]\nstimulus = pins.stim\nvcd = pins.vcd\n";
  std::ofstream(dir + "pins.stim") << "at 5 RB0 = 1\nat 9 RB0 = 2\n";
  Scenario s;
  std::string error;
  ASSERT_TRUE(load_scenario(dir + "s.ini", s, &error)) << error;
  EXPECT_EQ(s.stimulus_file, dir + "pins.stim");
  EXPECT_EQ(s.vcd_file, dir + "pins.vcd");
  EXPECT_EQ(make_device(s, nullptr, &error), nullptr);
  EXPECT_TRUE(error.starts_with(dir + "pins.stim:2:12: ")) << error;
  EXPECT_FALSE(std::filesystem::exists(dir + "pins.vcd")) << "nothing is written for a refused device";

  std::ofstream(dir + "pins.stim") << "at 5 RB0 = 1\n";
  s.vcd_file = dir + "no-such-folder/pins.vcd";
  EXPECT_EQ(make_device(s, nullptr, &error), nullptr);
  EXPECT_TRUE(error.starts_with(s.vcd_file + ": ")) << error;
  s.vcd_file = dir + "pins.vcd";
  EXPECT_NE(make_device(s, nullptr, &error), nullptr) << error;
  EXPECT_TRUE(std::filesystem::exists(dir + "pins.vcd"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace emu
