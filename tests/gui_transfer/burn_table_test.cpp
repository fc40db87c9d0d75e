// One table of every refusal and every outcome of a burn, each through every front end that can
// reach it: the window's burn button, a debugger's program write, and vuv-burn as a process
// against vuv-emu. A front end that refuses sends the emulator nothing (read in the virtual
// emulator's trace); one that burns ends with the outcome the row names.

#include <QStringList>

#include <optional>

#include <nlohmann/json.hpp>

#include "app/window_messages.h"
#include "programming/burn_policy.h"
#include "res/templates.h"
#include "tool_process.h"
#include "transfer_fixture.h"

namespace gui_transfer {
namespace {

using programming::Refusal;
using Kind = programming::TransferOutcome::Kind;

enum Front : unsigned { BUTTON = 1, DEBUGGER = 2, BATCH = 4 };
constexpr unsigned EVERY = BUTTON | DEBUGGER | BATCH;

constexpr uint32_t SEED = 80;

// HEX text of the seed's program with `config` as the records at and after 0x2000 (words).
std::string program_hex(const std::string& config) {
  std::string text = hex_text(program_words(SEED), P8K.config);
  text.erase(text.find(":06400000"), text.find("\r\n", text.find(":06400000")) + 2 - text.find(":06400000"));
  return text.insert(text.rfind(":00000001FF"), config);
}

// One data record of words at a word address.
std::string words_at(uint16_t word, const std::vector<uint16_t>& words) {
  const QByteArray bytes = word_bytes(words);
  const uint16_t address = uint16_t(word * 2);
  char text[16];
  std::snprintf(text, sizeof text, ":%02X%04X00", unsigned(bytes.size()), unsigned(address));
  std::string line = text;
  unsigned sum = unsigned(bytes.size()) + (address >> 8) + (address & 0xFF);
  for (char b : bytes) {
    std::snprintf(text, sizeof text, "%02X", unsigned(uint8_t(b)));
    line += text;
    sum += uint8_t(b);
  }
  std::snprintf(text, sizeof text, "%02X\r\n", -sum & 0xFF);
  return line + text;
}

std::string config(std::array<uint16_t, 3> words) { return words_at(0x2000, {words.begin(), words.end()}); }

std::string good_4k() { return program_hex(config(P4K_0.config)); }
std::string good_8k() { return program_hex(config(P8K.config)); }
std::string bad_checksum() {
  std::string text = good_4k();
  text[text.find("\r\n") - 1] ^= 1;  // the first record's checksum, one bit off
  return text;
}
std::string malformed() { return ":0400000\r\n" + good_4k(); }
std::string no_config() { return program_hex(""); }
std::string config_at_2007() { return program_hex(words_at(0x2007, {0x3F3A})); }
std::string partial_config() { return program_hex(words_at(0x2000, {0x3FFF, 0x3BFF})); }
std::string high_bits() { return program_hex(config({0x3FFF, 0x3BFF, 0x7FFF})); }
std::string otp_mode_2() { return program_hex(config({0x3FFF, 0x3AFF, 0x3FFF})); }
std::string no_position() { return program_hex(config({0x3FFF, 0x19FF, 0x02FF})); }

struct Row {
  const char* name;
  std::string (*file)();
  const char* scenario;  // the emulator's
  unsigned fronts;       // the front ends that can reach the row
  Refusal refusal;       // none: the burn starts and ends with kind
  Kind kind;
  bool committed;        // the first burn command had gone out
  char reply;            // the debugger's answer value
  int exit_status;       // vuv-burn's
  const char* burn_word; // vuv-burn's reason_code in its JSON (its result when burned)
  bool burned_before;    // the same position burned on this connection first
};

const Row ROWS[] = {
    // Refusals, decided before anything goes to the emulator.
    {"FileNotLoaded", malformed, "", EVERY, Refusal::file_not_loaded, {}, false, 1, 3, "file_not_loaded", false},
    {"BadChecksum", bad_checksum, "", EVERY, Refusal::bad_checksum, {}, false, 1, 3, "bad_checksum", false},
    {"NoConfigWords", no_config, "", EVERY, Refusal::no_config_words, {}, false, 1, 3, "no_config_words", false},
    {"ConfigAt2007", config_at_2007, "", EVERY, Refusal::config_at_2007, {}, false, 1, 3, "config_at_2007", false},
    {"PartialConfigWords", partial_config, "", EVERY, Refusal::partial_config_words, {}, false, 1, 3,
     "partial_config_words", false},
    {"ConfigHighBits", high_bits, "", EVERY, Refusal::config_high_bits, {}, false, 1, 3, "config_high_bits", false},
    {"ModeUnfinishable", otp_mode_2, "", EVERY, Refusal::mode_unfinishable, {}, false, 1, 3, "mode_unfinishable", false},
    {"NoPosition", no_position, "", EVERY, Refusal::no_position, {}, false, 1, 3, "no_position", false},
    // vuv-burn's every run is a connection of its own: the chip itself refuses there.
    {"PositionSeenUsed", good_4k, "", BUTTON | DEBUGGER, Refusal::position_used, {}, false, 1, 0, "", true},
    // Outcomes.
    {"Burned", good_4k, "", EVERY, Refusal::none, Kind::burned, true, 0, 0, "burned", false},
    {"ChipRefusesTheStart", good_4k, "[faults]\notp_init = 39\n", EVERY, Refusal::none, Kind::failed, false, 1, 4,
     "chip_refused", false},
    {"VerifyFailed", good_4k, "[faults]\nblock.1 = 43\n", EVERY, Refusal::none, Kind::failed, true, 2, 4,
     "verify_failed", false},
    {"TimedOut", good_4k, "[faults]\notp_init = silent\n", EVERY, Refusal::none, Kind::timed_out, false, 1, 5, "timeout",
     false},
    {"CutOffByTheEmulatorLeaving", good_8k, "[faults]\nunplug_after_pieces = 40\n", EVERY, Refusal::none,
     Kind::send_failed, true, 1, 4, "cut_off", false},
};

struct Case {
  const Row* row;
  Front front;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.row->name << " through front end " << unsigned(c.front); }

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Row& row : ROWS)
    for (Front front : {BUTTON, DEBUGGER, BATCH})
      if (row.fronts & front) all.push_back({&row, front});
  return all;
}

class BurnTable : public TransferTest, public ::testing::WithParamInterface<Case> {
protected:
  // The window's button or a debugger's write; the window keeps what became of it.
  void through_the_window(const Row& row, Front front) {
    start_with_emulator(row.scenario, SHORT_TIMEOUT);
    window_->message_box = [](const std::string&) {};
    // Refusals are refused without a question; a file without configuration words asks whether
    // to burn it erased, and the user says no.
    answer_ = row.refusal == Refusal::none || row.refusal == Refusal::position_used;
    if (row.burned_before) {
      choose_hex(P4K_0, SEED + 1);
      run(app::MSG_START_DOWNLOAD);
      ASSERT_TRUE(window_->last_burn().outcome && window_->last_burn().outcome->burned()) << log();
    }
    write_file(path("prog.hex"), QByteArray::fromStdString(row.file()));
    window_->choose_file(spath("prog.hex"));
    const size_t writes_before = trace().writes().size(), pieces_before = trace().pieces().size();
    const int requests = window_->burn_requests();
    if (front == BUTTON) {
      click(window_->isp().controls(), res::IDC_BURN);
    } else {
      ASSERT_TRUE(debugger_.connect(window_->listen_port()));
      const std::vector<uint16_t> words = program_words(SEED);
      debugger_.send(DebuggerClient::header(6, 0, 0, 8192) + word_bytes({words.begin(), words.begin() + 4096}));
      EXPECT_EQ(debugger_.receive(4, 20000, 300), QByteArray(1, row.reply) + QByteArray(3, '\0')) << log();
    }
    ASSERT_TRUE(platform::wait_serving_events([&] { return window_->burn_requests() > requests; }, 5000)) << log();
    ASSERT_TRUE(wait_idle()) << log();

    const DIREDAROvo::BurnRecord& burn = window_->last_burn();
    EXPECT_EQ(burn.refusal, row.refusal) << programming::refusal_code(burn.refusal) << "\n" << log();
    EXPECT_EQ(window_->isp().controls().icon(res::IDC_RESULT), row.kind == Kind::burned && row.refusal == Refusal::none
                                                                     ? res::IDI_PASS
                                                                     : res::IDI_FAIL);
    if (row.refusal != Refusal::none) {
      EXPECT_FALSE(burn.outcome);
      EXPECT_EQ(trace().writes().size(), writes_before) << "nothing sent, not even the initialise command";
      EXPECT_EQ(trace().pieces().size(), pieces_before);
      EXPECT_EQ(progress(), 0) << "no earlier burn's 100 % beside Fail";
      return;
    }
    ASSERT_TRUE(burn.outcome) << log();
    EXPECT_EQ(burn.outcome->kind, row.kind) << log();
    EXPECT_EQ(burn.outcome->committed, row.committed);
    EXPECT_EQ(progress() == 100, row.kind == Kind::burned) << progress();
  }

  // vuv-burn against a vuv-emu of the row's scenario.
  void through_vuv_burn(const Row& row) {
    using tool_test::Child;
    namespace fs = std::filesystem;
    const fs::path dir = tool_test::make_test_dir("vuv-burn-table");
    ASSERT_FALSE(dir.empty());
    tool_test::write_file(dir / "emu.ini", row.scenario);
    tool_test::write_file(dir / "prog.hex", row.file());
    const std::string env = "XDG_RUNTIME_DIR=" + (dir / "run").string();
    const std::string lang = "LANG=en_US.UTF-8";
    Child emulator;
    ASSERT_TRUE(emulator.start({VUV_EMU_PROGRAM, (dir / "emu.ini").string(), "--name", "table", "--trace",
                                (dir / "emu.trace").string()},
                               {env}, dir / "emu.out", dir / "emu.err"));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (tool_test::read_file(dir / "emu.out").find("vuv-emu: device table on") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    Child burn;
    ASSERT_TRUE(burn.start({VUV_BURN_PROGRAM, (dir / "prog.hex").string(), "--json"}, {env, lang}, dir / "burn.out",
                           dir / "burn.err"));
    const int status = burn.wait_exit(60s).value_or(-1);
    const std::string json = tool_test::read_file(dir / "burn.out");
    const std::string output = json + tool_test::read_file(dir / "burn.err");
    const std::string trace = tool_test::read_file(dir / "emu.trace");
    emulator.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    EXPECT_EQ(status, row.exit_status) << output;
    const nlohmann::json shown = nlohmann::json::parse(json, nullptr, false);
    ASSERT_TRUE(shown.is_object()) << output;
    // A run that ends before any burn carries its code at the top; else each emulator does.
    std::string code = shown.value("reason_code", "");
    if (code.empty() && shown.contains("emulators") && shown["emulators"].size() == 1) {
      const nlohmann::json& emulator = shown["emulators"][0];
      code = emulator.value("reason_code", "");
      if (code.empty()) code = emulator.value("result", "");
    }
    EXPECT_EQ(code, row.burn_word) << output;
    if (row.refusal != Refusal::none) {
      EXPECT_EQ(trace.find("QEN_WRITE"), std::string::npos) << "nothing sent\n" << trace;
      EXPECT_EQ(trace.find("OTP_SEND"), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace.find("\"bytes\":\"19") != std::string::npos, row.committed) << trace;
    }
  }

  DebuggerClient debugger_;
};

TEST_P(BurnTable, SameDecisionThroughEveryFrontEnd) {
  const Case& c = GetParam();
  if (c.front == BATCH)
    through_vuv_burn(*c.row);
  else
    through_the_window(*c.row, c.front);
}

INSTANTIATE_TEST_SUITE_P(Rows, BurnTable, ::testing::ValuesIn(cases()), [](const auto& info) {
  const char* front = info.param.front == BUTTON ? "Button" : info.param.front == DEBUGGER ? "DebuggerWrite" : "VuvBurn";
  return std::string(info.param.row->name) + "_" + front;
});

}  // namespace
}  // namespace gui_transfer
