// A production day rehearsed with processes: vuv-burn runs a job with a serial counter on four
// vuv-emu, whose chips are changed by the operator (SIGUSR2) as each burn ends; every seventh
// chip of a socket fails verification and every eleventh comes programmed. Afterwards every chip
// is read back from its chip file and compared with the records: each chip that passed holds a
// number no other chip holds, the numbers run on except where a record says why, one record per
// attempt, the counters are the records', the CSV export is the records.

#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <regex>
#include <set>

#include "image/program_image.h"
#include "log/log_pane.h"
#include "model/chip_file.h"
#include "model/otp_chip.h"
#include "production/job.h"
#include "program_files.h"
#include "records/record_store.h"
#include "tool_process.h"

namespace {

using namespace tool_test;
using nlohmann::json;

constexpr int EMULATORS = 4;
constexpr int CHIPS_EACH = 50;
// Where the program reads its serial number through a computed call: three RETLW words.
constexpr uint16_t SERIAL_WORDS[] = {0x0010, 0x0011, 0x0012};

// 1K mode, position 0: a short burn.
std::array<uint16_t, 3> one_k_position_0() {
  const image::ConfigWords erased{0x3FFF, 0x3FFF, 0x3FFF};
  const image::ConfigWords c = emu::encode_place(erased, {emu::OtpMode::K1, 0});
  return {c[0], c[1], c[2]};
}

// The number the chip holds in the serial words, if all three are RETLW words.
std::optional<uint32_t> serial_held(const emu::OtpChip& chip) {
  uint32_t number = 0;
  for (uint16_t address : SERIAL_WORDS) {
    const uint16_t word = chip.main[address];
    if ((word & 0x3F00) != 0x3400) return std::nullopt;
    number = number << 8 | (word & 0xFF);
  }
  return number;
}

// RFC 4180 rows (CR LF, quoted fields with doubled quotes).
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', ++i;
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::exchange(field, {}));
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::exchange(field, {}));
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

class ProductionJob : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = make_test_dir("vuv-production");
    ASSERT_FALSE(dir_.empty());
    env_ = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
    std::vector<uint16_t> words = test_support::program_words(11, 1024);
    for (uint16_t a : SERIAL_WORDS) words[a] = 0x3400;
    write_file(dir_ / "prog.hex", test_support::hex_text(words, one_k_position_0()));
    // The engineer's job: a decimal counter from 1, RETLW words, big end first.
    image::ImageBuffer buffer{};
    image::ProgramImage loaded(buffer);
    logging::TextLogPane pane;
    ASSERT_EQ(loaded.load((dir_ / "prog.hex").string(), pane), image::LoadStatus::loaded) << pane.text();
    production::JobSettings settings;
    settings.serial.source = production::SerialSource::counter;
    settings.serial.start = 1;
    settings.serial.step = 1;
    settings.serial.format = production::SerialFormat::decimal;
    settings.serial.width = 6;
    settings.serial.encoding = production::SerialEncoding::retlw;
    settings.serial.order = production::ByteOrder::big;
    settings.serial.words = {SERIAL_WORDS, SERIAL_WORDS + 3};
    settings.station = "line 1";
    settings.records = (dir_ / "records.sqlite").string();
    const production::JobLoad job = production::write_job((dir_ / "day.json").string(), (dir_ / "prog.hex").string(), loaded, settings);
    ASSERT_TRUE(job.ok()) << job.error;
    confirm_ = job.job.checksum.substr(job.job.checksum.size() - 4);
  }
  void TearDown() override {
    for (auto& e : emulators_) e.stop();
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(dir_, ignored);
    else std::fprintf(stderr, "kept %s\n", dir_.c_str());
  }

  void start_emulators(int count = EMULATORS) {
    fs::create_directories(dir_ / "removed");
    for (int i = 0; i < count; ++i) {
      const std::string name = "emu" + std::to_string(i);
      ASSERT_TRUE(emulators_[i].start({VUV_EMU_PROGRAM, "--name", name, "--chip-file", (dir_ / (name + ".chip")).string(),
                                       "--keep-removed", (dir_ / "removed").string(), "--chips", "fail_verify_every=7",
                                       "--chips", "not_blank_every=11"},
                                      {env_}, dir_ / (name + ".out"), dir_ / (name + ".err")));
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; i < count; ++i)
      while (read_file(dir_ / ("emu" + std::to_string(i) + ".out")).find(" on ") == std::string::npos &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
  }

  // Every chip the emulators had, from their chip files: those taken out and those still in.
  std::vector<emu::OtpChip> every_chip(int emulators) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_ / "removed")) files.push_back(entry.path());
    for (int i = 0; i < emulators; ++i) files.push_back(dir_ / ("emu" + std::to_string(i) + ".chip"));
    std::vector<emu::OtpChip> chips;
    for (const fs::path& file : files) {
      emu::OtpChip chip;
      std::string error;
      EXPECT_EQ(emu::load_chip_file(file.string(), chip, &error), emu::ChipFileResult::Loaded) << file << ": " << error;
      chips.push_back(chip);
    }
    return chips;
  }

  // The operator's change of the chip in emulator i, waited for: the emulator says it.
  void swap_chip(int i) {
    const fs::path out = dir_ / ("emu" + std::to_string(i) + ".out");
    auto insertions = [&] {
      const std::string text = read_file(out);
      size_t n = 0;
      for (size_t at = text.find(" inserted"); at != std::string::npos; at = text.find(" inserted", at + 1)) ++n;
      return n;
    };
    const size_t before = insertions();
    emulators_[size_t(i)].signal(SIGUSR2);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (insertions() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_GT(insertions(), before) << read_file(out);
  }

  // The chip lines of the burn's log, per emulator.
  std::map<std::string, int> chips_done() const {
    std::map<std::string, int> done;
    static const std::regex chip_line(R"(^\S+Z (emu\d) (burned|refused|not_blank|verify_failed|failed|timeout|cut_off|stopped) )");
    std::istringstream log(read_file(dir_ / "burn.log"));
    std::smatch m;
    for (std::string line; std::getline(log, line);)
      if (std::regex_search(line, m, chip_line)) ++done[m[1]];
    return done;
  }

  fs::path dir_;
  std::string env_;
  std::string confirm_;
  std::array<Child, EMULATORS> emulators_;
};

TEST_F(ProductionJob, TwoHundredChipsOnFourEmulatorsEachCountOnceWithTheirOwnNumber) {
  start_emulators();
  Child burn;
  ASSERT_TRUE(burn.start({VUV_BURN_PROGRAM, "--job", (dir_ / "day.json").string(), "--confirm", confirm_, "--repeat",
                          "--log-file", (dir_ / "burn.log").string(), "--json"},
                         {env_, "LANG=en_US.UTF-8"}, dir_ / "burn.out", dir_ / "burn.err"));
  // The operator: as each socket's burn ends, the next chip goes in, until each has had its 50.
  std::array<int, EMULATORS> inserted{};
  const auto end = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    const std::map<std::string, int> done = chips_done();
    int finished = 0;
    for (int i = 0; i < EMULATORS; ++i) {
      const auto it = done.find("emu" + std::to_string(i));
      const int burned = it == done.end() ? 0 : it->second;
      if (burned >= CHIPS_EACH) ++finished;
      else if (burned > inserted[i]) {
        emulators_[i].signal(SIGUSR2);
        ++inserted[i];
      }
    }
    if (finished == EMULATORS) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << read_file(dir_ / "burn.log") << read_file(dir_ / "burn.err");
    std::this_thread::sleep_for(20ms);
  }
  burn.signal(SIGINT);
  ASSERT_EQ(burn.wait_exit(30s).value_or(-1), 4) << "some chips failed, as the scenario says\n" << read_file(dir_ / "burn.err");
  for (auto& e : emulators_) e.stop();

  // Every chip, back from its chip file: the 49 taken out of each socket and the one still in it.
  const std::vector<emu::OtpChip> chips = every_chip(EMULATORS);
  ASSERT_EQ(chips.size(), size_t(EMULATORS * CHIPS_EACH));

  // One record per attempt.
  records::Store::Opened store = records::Store::open((dir_ / "records.sqlite").string());
  ASSERT_TRUE(store.store) << store.error;
  std::vector<records::Record> kept;
  std::string error;
  ASSERT_TRUE(store.store->each_record([&](const records::Record& r) { return kept.push_back(r), true; }, &error)) << error;
  ASSERT_EQ(kept.size(), size_t(EMULATORS * CHIPS_EACH));
  std::map<std::string, int> outcomes;
  std::set<int64_t> burned_indices, spent_indices;
  for (const records::Record& r : kept) {
    ++outcomes[r.outcome];
    if (r.outcome == "burned") {
      EXPECT_TRUE(burned_indices.insert(*r.serial_index).second) << "index given twice";
    } else if (r.serial_index) {
      spent_indices.insert(*r.serial_index);
    }
    if (r.outcome == "not_blank") {
      EXPECT_FALSE(r.serial_index) << "a programmed chip takes no number";
    }
  }
  // Per socket: chips 7, 14, ..., 49 fail verification, 11, 22, 33, 44 come programmed.
  EXPECT_EQ(outcomes["verify_failed"], EMULATORS * 7);
  EXPECT_EQ(outcomes["not_blank"], EMULATORS * 4);
  EXPECT_EQ(outcomes["burned"], EMULATORS * (CHIPS_EACH - 11));

  // Each chip that holds a number holds its own; the passed ones hold exactly the burned numbers.
  std::multiset<uint32_t> held;
  for (const emu::OtpChip& chip : chips)
    if (const auto n = serial_held(chip)) held.insert(*n);
  std::set<uint32_t> burned_numbers;
  for (const records::Record& r : kept)
    if (r.outcome == "burned") burned_numbers.insert(uint32_t(std::stoul(r.serial)));
  for (uint32_t n : burned_numbers) EXPECT_EQ(held.count(n), 1u) << "number " << n << " on " << held.count(n) << " chips";
  // The numbers run on from the first; where one is missing among the passed, a record says why.
  for (int64_t i = 0; i <= *burned_indices.rbegin(); ++i) {
    if (!burned_indices.count(i)) {
      EXPECT_TRUE(spent_indices.count(i)) << "index " << i << " missing without a record";
    }
  }

  // vuv-burn's counters are the records'.
  const json shown = json::parse(read_file(dir_ / "burn.out"), nullptr, false);
  ASSERT_TRUE(shown.is_object()) << read_file(dir_ / "burn.out");
  int64_t attempts = 0, burned = 0;
  for (const json& c : shown["counters"]["emulators"]) attempts += c["attempts"].get<int64_t>(), burned += c["burned"].get<int64_t>();
  EXPECT_EQ(attempts, int64_t(kept.size()));
  EXPECT_EQ(burned, outcomes["burned"]);
  ASSERT_EQ(shown["counters"]["job"].size(), 1u);
  EXPECT_EQ(shown["counters"]["job"][0]["burned"].get<int64_t>(), outcomes["burned"]);

  // The CSV export, parsed, is the records.
  Child exporter;
  ASSERT_TRUE(exporter.start({VUV_BURN_PROGRAM, "--records", (dir_ / "records.sqlite").string(), "--export", "csv"}, {env_},
                             dir_ / "export.csv", dir_ / "export.err"));
  ASSERT_EQ(exporter.wait_exit(30s).value_or(-1), 0) << read_file(dir_ / "export.err");
  const auto rows = parse_csv(read_file(dir_ / "export.csv"));
  ASSERT_EQ(rows.size(), kept.size() + 1) << "a header and a row per record";
  const auto& header = rows[0];
  const auto column = [&](const char* name) { return size_t(std::find(header.begin(), header.end(), name) - header.begin()); };
  const size_t serial = column("serial"), outcome = column("outcome"), emulator = column("emulator");
  ASSERT_LT(serial, header.size());
  ASSERT_LT(outcome, header.size());
  ASSERT_LT(emulator, header.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(rows[i + 1][serial], kept[i].serial);
    EXPECT_EQ(rows[i + 1][outcome], kept[i].outcome);
    EXPECT_EQ(rows[i + 1][emulator], kept[i].emulator);
  }
}

// vuv-burn killed (SIGKILL) at 20 moments of a 50-chip job and started again each time: no
// number on two chips, every chip that holds a number has a record naming it or was reported as
// a reservation left open, and every reservation left open is reported at the next start.
TEST_F(ProductionJob, AKilledRunLosesNoNumberAndNoRecord) {
  constexpr int CHIPS = 50, KILLS = 20;
  start_emulators(1);
  std::mt19937 random(36);
  int inserted = 1;  // chips put into the socket so far: the first is there at the start
  int lines = 0;  // chip lines seen in the log, which every run appends to
  int kills = 0;
  bool done = false;
  std::set<int64_t> reported;  // reservations left open, as the starts reported them
  std::string all_err;
  static const std::regex recovered(R"(#(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + 400s;
  while (!done) {
    Child burn;
    ASSERT_TRUE(burn.start({VUV_BURN_PROGRAM, "--job", (dir_ / "day.json").string(), "--confirm", confirm_, "--repeat",
                            "--device", "emu0", "--log-file", (dir_ / "burn.log").string()},
                           {env_, "LANG=en_US.UTF-8"}, dir_ / "burn.out", dir_ / "burn.err"));
    const bool kill_this = kills < KILLS;
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 400);
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      // The operator changes the chip once its attempt has ended; a killed run's last attempt
      // may end without its line, and the next run tries the same chip again. An operator who
      // sees nothing happen for a while changes the chip too.
      const int seen = chips_done()["emu0"];
      const bool idle = std::chrono::steady_clock::now() - last_change > 5s;
      if (seen > lines || (idle && !kill_this)) {
        lines = std::max(lines, seen);
        last_change = std::chrono::steady_clock::now();
        if (inserted == CHIPS) {
          done = true;
          break;
        }
        emulators_[0].signal(SIGUSR2);
        ++inserted;
      }
      if (kill_this && std::chrono::steady_clock::now() >= kill_at) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(dir_ / "burn.log");
      std::this_thread::sleep_for(10ms);
    }
    burn.signal(done ? SIGINT : SIGKILL);
    burn.wait_exit(30s);
    if (!done) ++kills;
    const std::string err = read_file(dir_ / "burn.err");
    all_err += err;
    std::istringstream said(err);
    std::smatch m;
    for (std::string line; std::getline(said, line);)
      if (line.find("left open") != std::string::npos && std::regex_search(line, m, recovered)) reported.insert(std::stoll(m[1]));
  }
  EXPECT_EQ(kills, KILLS);
  emulators_[0].stop();

  const std::vector<emu::OtpChip> chips = every_chip(1);
  records::Store::Opened store = records::Store::open((dir_ / "records.sqlite").string());
  ASSERT_TRUE(store.store) << store.error;
  for (const records::Reservation& r : store.recovered) reported.insert(r.index);
  std::map<uint32_t, std::vector<records::Record>> by_serial;
  std::string error;
  ASSERT_TRUE(store.store->each_record(
      [&](const records::Record& r) {
        if (!r.serial.empty()) by_serial[uint32_t(std::stoul(r.serial))].push_back(r);
        return true;
      },
      &error));
  std::map<uint32_t, int> held;
  for (const emu::OtpChip& chip : chips)
    if (const auto n = serial_held(chip)) ++held[*n];
  for (const auto& [number, count] : held) {
    EXPECT_EQ(count, 1) << "number " << number << " on " << count << " chips";
    // The counter starts at 1: number n is index n - 1.
    const bool recorded = by_serial.count(number) > 0;
    EXPECT_TRUE(recorded || reported.count(int64_t(number) - 1)) << "number " << number << " neither recorded nor reported\n"
                                                                 << all_err;
  }
  int burned = 0;
  for (const auto& [serial, records_of] : by_serial)
    for (const records::Record& r : records_of)
      if (r.outcome == "burned") {
        ++burned;
        EXPECT_EQ(records_of.size(), 1u) << "a burned number in no other record: " << serial;
        EXPECT_EQ(held.count(serial), 1u) << "a burned number that no chip holds: " << serial;
      }
  EXPECT_GT(burned, 0);
}

// A chip burned by a job and put back into a socket is refused as not blank in every mode: its
// attempt is recorded, and it is not counted again.
TEST_F(ProductionJob, AProgrammedChipPutBackIsNotBlankInEveryMode) {
  const struct {
    emu::OtpMode mode;
    size_t words;
    const char* name;
  } modes[] = {{emu::OtpMode::K8, 8192, "8K"}, {emu::OtpMode::K4, 4096, "4K"}, {emu::OtpMode::K2, 2048, "2K"},
               {emu::OtpMode::K1, 1024, "1K"}};
  start_emulators(1);
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    const std::string job = (dir_ / (std::string("job") + m.name + ".json")).string();
    const image::ConfigWords c = emu::encode_place({0x3FFF, 0x3FFF, 0x3FFF}, {m.mode, 0});
    write_file(dir_ / "mode.hex", test_support::hex_text(test_support::program_words(5, m.words), {c[0], c[1], c[2]}));
    image::ImageBuffer buffer{};
    image::ProgramImage loaded(buffer);
    logging::TextLogPane pane;
    ASSERT_EQ(loaded.load((dir_ / "mode.hex").string(), pane), image::LoadStatus::loaded) << pane.text();
    production::JobSettings settings;
    settings.station = "line 1";
    settings.records = (dir_ / "modes.sqlite").string();
    const production::JobLoad written = production::write_job(job, (dir_ / "mode.hex").string(), loaded, settings);
    ASSERT_TRUE(written.ok()) << written.error;
    const std::string confirm = written.job.checksum.substr(4);
    swap_chip(0);  // a fresh chip for this mode
    for (const char* expected : {"burned", "not_blank"}) {
      Child burn;
      ASSERT_TRUE(burn.start({VUV_BURN_PROGRAM, "--job", job, "--confirm", confirm, "--json"}, {env_, "LANG=en_US.UTF-8"},
                             dir_ / "burn.out", dir_ / "burn.err"));
      ASSERT_TRUE(burn.wait_exit(60s)) << read_file(dir_ / "burn.err");
      const json shown = json::parse(read_file(dir_ / "burn.out"), nullptr, false);
      ASSERT_TRUE(shown.is_object()) << read_file(dir_ / "burn.out") << read_file(dir_ / "burn.err");
      ASSERT_EQ(shown["chips"].size(), 1u) << shown.dump();
      EXPECT_EQ(shown["chips"][0]["result"], expected) << shown.dump();
      EXPECT_TRUE(shown["chips"][0]["recorded"].get<bool>());
      ASSERT_EQ(shown["counters"]["job"].size(), 1u) << shown.dump();
      EXPECT_EQ(shown["counters"]["job"][0]["burned"], 1) << "counted once";
    }
  }
}

}  // namespace
