// What a download burns when the file names no burn position, or carries no configuration
// words at all, seen in the virtual emulator's trace.

#include "image/program_image.h"
#include "app/window_messages.h"
#include "transfer_fixture.h"

namespace app_test {
namespace {

constexpr const char* NO_POSITION_LINE = "配置字没有选出烧录位置，不能烧录!";

// Position bits that select no position: 1K code 0x7E, 2K code 2.
constexpr Place P1K_NONE{"1K/none", {0x3FFF, 0x38FF, 0x3EFF}, 1024, 0};
constexpr Place P2K_NONE{"2K/none", {0x3FFF, 0x39FF, 0x3AFF}, 2048, 0};

// The file's HEX text without its configuration record, or with the word where another
// family's assembler puts it (word 0x2007).
enum class Config { written, none, other_family };

std::string hex_file(const Place& place, uint32_t seed, Config config) {
  std::string text = hex_text(program_words(seed), place.config);
  if (config == Config::written) return text;
  const size_t at = text.find(":06400000");
  text.erase(at, text.find('\n', at) + 1 - at);
  if (config == Config::other_family) text.insert(at, ":02400E003A3F37\r\n");
  return text;
}

struct PositionCase {
  const char* name;
  const char* scenario;
  const Place* earlier;            // loaded on the configuration tab first, or nullptr
  Place place;                     // the file downloaded
  Config config;
  std::vector<std::string> writes; // every QEN_WRITE; empty: nothing burned
  std::vector<const char*> lines;  // in the log of the download, in this order
  bool answer = true;              // to every question
};

class BurnPosition : public TransferTest, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(BurnPosition, BurnsOnlyWhereTheFileSays) {
  const PositionCase& c = GetParam();
  answer_ = c.answer;
  start_with_emulator(c.scenario);
  if (c.earlier) {
    choose_hex(*c.earlier, 1, "earlier.hex");
    ASSERT_EQ(window_->send_load(), 0);
  }
  write_file(path("prog.hex"), hex_file(c.place, 2, c.config));
  window_->choose_file(path("prog.hex"));
  mark();
  run(app::MSG_START_DOWNLOAD);

  EXPECT_EQ(trace().writes(), c.writes);
  if (c.config == Config::none) {  // the first question names what a yes burns
    ASSERT_FALSE(questions.empty());
    EXPECT_TRUE(contains(questions[0], "8K模式烧录整片，所有配置位为擦除状态")) << questions[0];
  }
  const std::string text = since_mark();
  size_t at = 0;
  for (const char* line : c.lines) {
    at = text.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(count(text, NO_POSITION_LINE), c.config == Config::written && c.writes.empty() ? 1 : 0) << text;
  EXPECT_TRUE(download_buttons_enabled());
}

const char* const ONE_K_CHIP = "[chip]\nmode = 1K\npositions = 0 1 2\n";
const char* const TWO_K_CHIP = "[chip]\nmode = 2K\npositions = 0\n";

INSTANTIATE_TEST_SUITE_P(
    Files, BurnPosition,
    ::testing::Values(
        PositionCase{"NoPositionAfterAFileWithOne", ONE_K_CHIP, &P1K_3, P1K_NONE, Config::written, {},
                     {"OTP KMODE Error", NO_POSITION_LINE}},
        PositionCase{"NoPositionAsTheFirstFile", ONE_K_CHIP, nullptr, P1K_NONE, Config::written, {},
                     {"OTP KMODE Error", NO_POSITION_LINE}},
        PositionCase{"NoTwoKPosition", TWO_K_CHIP, &P2K_1, P2K_NONE, Config::written, {},
                     {"OTP KMODE Error!", NO_POSITION_LINE}},
        PositionCase{"PositionAfterAFileWithNone", ONE_K_CHIP, &P1K_NONE, P1K_3, Config::written,
                     {"18", "1900060004", "1a00060004"}, {"下载完毕! "}},
        // Without configuration words the whole chip burns with erased bits only when the user
        // says yes to a question that says so.
        PositionCase{"NoConfigurationWordsBurnAllAtZeroWhenChosen", "", &P1K_3, P8K, Config::none,
                     {"18", "1900000010", "1900100010", "1a00100010"}, {image::NO_CONFIG_TEXT, "下载完毕! "}},
        PositionCase{"NoConfigurationWordsDeclinedBurnNothing", "", &P1K_3, P8K, Config::none, {},
                     {image::NO_CONFIG_TEXT, "没有配置字(0x2000-0x2002)，将按8K模式烧录整片且配置位全为擦除状态"}, false},
        // A chip burned in 4K refuses the whole-chip burn at its first block: what is recorded
        // is the chip's own mode, at the position where the burn began.
        PositionCase{"NoConfigurationWordsOnAFourKChipRecordTheChipsMode", "[chip]\nmode = 4K\npositions = 0\n", nullptr, P8K,
                     Config::none, {"18", "1900000010"},
                     {image::NO_CONFIG_TEXT, "本次连接所见芯片状态: 4K模式 位置0已被占用(仿真器拒绝) (仿真器local，自"}},
        // gpasm's __CONFIG for another chip of the family: refused, however the user answers.
        PositionCase{"OtherFamilysConfigurationWordIsRefused", "", nullptr, P8K, Config::other_family, {},
                     {image::NO_CONFIG_TEXT, "的配置字在0x2007"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, DebuggersWriteOfAFileWithoutPositionIsAnsweredAndBurnsNothing) {
  start_with_emulator(ONE_K_CHIP);
  choose_hex(P1K_3, 3, "earlier.hex");
  ASSERT_EQ(window_->send_load(), 0);
  write_file(path("prog.hex"), hex_file(P1K_NONE, 4, Config::written));
  window_->choose_file(path("prog.hex"));
  DebuggerClient debugger(loop());
  ASSERT_TRUE(debugger.connect(window_->listen_port()));

  window_->file_buffer().bytes.fill(0);  // a program that differs from the image starts a download
  debugger.send(DebuggerClient::header(6, 0, 0, 8192) + word_bytes(std::vector<uint16_t>(4096, 0x0123)));
  EXPECT_EQ(debugger.receive(4), from_hex("01000000"));  // no verification
  wait_idle();
  EXPECT_EQ(debugger.rest(), "") << "answered once";
  EXPECT_EQ(count(log(), NO_POSITION_LINE), 1) << log();
  EXPECT_EQ(trace().writes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace app_test
