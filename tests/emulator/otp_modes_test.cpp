// Every mode of the table walked through both ends of the link: the configuration words the
// virtual chip holds for a place decode on the host to that place, a burn there lands and
// verifies, and a second one is refused with a status the host reads as that mode's used
// position, in a line that names the mode. A mode that does not burn fails where the burn rule
// says it would, at the information block.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emulator_fixture.h"
#include "image/config_decoder.h"
#include "image/otp_modes.h"
#include "model/otp_chip.h"
#include "usb/status_dispatch.h"

namespace emu_test {
namespace {

using Codes = std::vector<uint8_t>;
constexpr image::ConfigWords ERASED{0x3FFF, 0x3FFF, 0x3FFF};

// A chip burned in mode at the positions before `position` (a blank chip takes position 0 first).
std::string chip_before(const image::OtpMode& mode, int position) {
  if (position == 0) return "";
  std::string scenario = std::string("[chip]\nmode = ") + mode.name + "\npositions =";
  for (int p = 0; p < position; ++p) scenario += " " + std::to_string(p);
  return scenario + "\n";
}

Program program_for(const image::ConfigWords& config, uint32_t seed) {
  const image::ConfigView view = image::decode_config(config, {}).view;
  return make_program({"", config, view.otp_size, view.burn_offset}, seed);
}

TEST(OtpModes, EveryPlaceDecodesOnTheHostAsTheChipHoldsItAndItsSecondBurnIsReadAsItsMode) {
  for (size_t row = 0; row < std::size(image::OTP_MODES); ++row) {
    const image::OtpMode& mode = image::OTP_MODES[row];
    if (!mode.burns) continue;
    const auto chip_mode = emu::OtpMode(row);
    for (int position = 0; position < mode.positions; ++position) {
      SCOPED_TRACE(std::string(mode.name) + " position " + std::to_string(position));
      const image::ConfigWords config = emu::encode_place(ERASED, {chip_mode, position});
      const image::ConfigDecoding decoded = image::decode_config(config, {});
      ASSERT_TRUE(decoded.view.burn_position_known);
      EXPECT_EQ(decoded.view.otp_size, mode.words);
      EXPECT_EQ(decoded.view.burn_offset, position * mode.words);
      EXPECT_EQ(*decoded.view.label(image::ConfigItem::otp_mode), std::string("OTP_MODE:") + mode.name);
      EXPECT_EQ(*decoded.view.label(image::ConfigItem::otp_kmod), "OTP_KMOD:" + std::to_string(position));

      auto device = device_for(chip_before(mode, position));
      ModelCalls host(*device);
      const Program program = program_for(config, uint32_t(position + 1));
      ASSERT_EQ(codes(burn(host, program)).back(), emu::ST_IFEN_VERIFIED);
      const emu::OtpChip chip = device->chip();
      EXPECT_EQ(chip.mode, chip_mode);
      EXPECT_TRUE(chip.position_used(position));
      EXPECT_TRUE(std::equal(program.words.begin(), program.words.begin() + mode.words,
                             chip.main.begin() + position * mode.words))
          << "the program's first words land at the position the host decoded";
      EXPECT_EQ(image::decode_config(chip.config, {}).view.burn_offset, position * mode.words)
          << "the chip's own words name the place it burned";

      const auto again = burn(host, program_for(config, uint32_t(position + 100)));
      ASSERT_FALSE(again.empty());
      const uint8_t status = again.back()[2];
      if (!mode.used.status) {
        // One position: nothing refuses it, and the new words cannot all program over the old.
        EXPECT_EQ(status, emu::ST_MAIN_VERIFY_ERROR);
        continue;
      }
      EXPECT_EQ(status, mode.used.status);
      EXPECT_EQ(image::otp_mode_refused_by(status), &mode);
      const usb::StatusRow& answer = usb::status_row(status);
      EXPECT_EQ(answer.chip, usb::ChipAnswer::Used);
      EXPECT_EQ(answer.notice, usb::StatusNotice::Fail);
      const char* line = answer.line == usb::StatusLine::Text
                             ? answer.format
                             : usb::position_line(status, again.back()[11], uint8_t(config[2] >> 8));
      ASSERT_NE(line, nullptr);
      EXPECT_NE(std::string(line).find(std::string("芯片") + mode.name + "模式"), std::string::npos) << line;
      EXPECT_NE(std::string(line).find("已经烧录过一次"), std::string::npos) << line;
    }
  }
}

TEST(OtpModes, AValueOfAModeThatDoesNotBurnIsReadAsAnotherAndTheChipRefusesItsInformationBlock) {
  for (unsigned field = 0; field < 8; ++field) {
    const image::OtpMode& mode = image::otp_mode_of_field(field);
    if (mode.burns) continue;
    SCOPED_TRACE("OTP_MODE " + std::to_string(field));
    image::ConfigWords config = ERASED;
    config[1] = uint16_t((config[1] & ~0x0700) | field << 8);
    const image::ConfigView view = image::decode_config(config, {}).view;
    EXPECT_EQ(view.otp_size, image::otp_mode_named(mode.read_as)->words);
    EXPECT_TRUE(view.burn_position_known);

    auto device = device_for("");
    ModelCalls host(*device);
    EXPECT_EQ(codes(burn(host, program_for(config, field))), (Codes{38, 40, 42, emu::ST_IFEN_WRITE_ERROR}));
    EXPECT_TRUE(device->chip().blank());
  }
}

}  // namespace
}  // namespace emu_test
