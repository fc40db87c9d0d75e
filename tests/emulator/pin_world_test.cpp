// The target in a stimulus's world: the USART's receiver takes the stimulus's bytes at the cycles
// their stop bits end, and a power-on starts the stimulus again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/register_map.h"
#include "core/target_core.h"
#include "model/debug_target.h"

namespace emu {
namespace {

TEST(PinWorld, TheReceiverTakesTheStimulussBytesAtTheirCyclesAndAThirdUnreadSetsOerr) {
  const std::string path = ::testing::TempDir() + "emu-rx-" + std::to_string(::getpid()) + ".stim";
  std::ofstream(path) << "baud 9600\nat 1000 RX \"hi!\"\nat 90000 RB0 = 1\n";
  Stimulus timeline;
  std::string error;
  ASSERT_TRUE(load_stimulus(path, 20'000'000, timeline, &error)) << error;
  std::vector<StimulusEvent> rx;
  timeline.take_until(80'000, rx);
  ASSERT_EQ(rx.size(), 3u);

  std::unique_ptr<StimulusWorld> world;
  ASSERT_TRUE(make_stimulus_world(path, "", 20'000'000, world, &error)) << error;
  DebugTarget target(std::make_unique<pic::TargetCore>());
  Core& core = target.core();
  target.set_world(std::move(world));
  // 9600 baud at 20 MHz: BRGH 1, SPBRG 129 (520 cycles a bit, the sender's 520.8).
  const auto listen = [&] {
    core.write_data(pic::SPBRG, 129);
    core.write_data(pic::TXSTA, pic::TX_BRGH | pic::TX_TRMT);
    core.write_data(pic::RCSTA, pic::RC_SPEN | pic::RC_CREN);
  };
  listen();
  const auto run_to = [&](uint64_t cycle) {
    while (core.cycles() < cycle) core.step();
  };
  // A byte whose stop bit ends during cycle C is there for the instruction at C + 1.
  run_to(rx[0].cycle);
  EXPECT_EQ(core.read_data(pic::PIR1) & pic::PIR1_RCIF, 0);
  run_to(rx[0].cycle + 1);
  EXPECT_EQ(core.read_data(pic::PIR1) & pic::PIR1_RCIF, pic::PIR1_RCIF);
  EXPECT_EQ(core.read_data(pic::RCREG), 'h');
  EXPECT_EQ(core.read_data(pic::RCSTA) & pic::RC_FERR, 0);
  run_to(rx[2].cycle + 1);
  EXPECT_EQ(core.read_data(pic::RCSTA) & pic::RC_OERR, pic::RC_OERR) << "nothing read the first two";

  // A power-on starts the stimulus again from cycle 0.
  target.reset();
  listen();
  run_to(rx[0].cycle + 1);
  EXPECT_EQ(core.read_data(pic::RCREG), 'h');
  run_to(90'001);
  EXPECT_TRUE(core.pin_level({1, 0}));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace emu
