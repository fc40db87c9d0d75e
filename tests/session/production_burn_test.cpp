// One chip of a production job through the burn service on an in-process emulator: the blank
// check before anything is burned, the serial number consumed by a verified chip only, given back
// by one that failed before its first burn command, spent by one that failed after it, and one
// record per attempt. The job's store stands in as a few lines that keep what they are told.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "child_process.h"
#include "image/download_buffer.h"
#include "image/program_image.h"
#include "log/log_pane.h"
#include "model/usb_device.h"
#include "program_files.h"
#include "session/production_burn.h"
#include "usb/report.h"
#include "usb/virtual_bus.h"

namespace {

using session::SerialDisposition;
using session::SerialReservation;

// The program word that holds the serial number, as RETLW k.
constexpr uint16_t SERIAL_WORD = 0x0100;
// 4K mode, position 0.
constexpr std::array<uint16_t, 3> HALF_CHIP_0{0x3FFF, 0x3BFF, 0x3FFF};

// A job's line as the record store keeps it: numbers from 0, released ones first, never one twice.
class KeptLine : public session::ProductionLine {
public:
  explicit KeptLine(const std::string& file) {
    logging::TextLogPane pane;
    EXPECT_EQ(program_.load(file, pane), image::LoadStatus::loaded) << pane.text();
    path_ = file;
  }
  std::optional<std::string> limit_reached() override {
    if (limit_ >= 0 && passed_ >= limit_) return "limit of " + std::to_string(limit_) + " reached";
    return std::nullopt;
  }
  std::optional<SerialReservation> reserve(const std::string&, std::string&) override {
    int64_t index = next_;
    if (!released_.empty()) {
      index = *released_.begin();
      released_.erase(released_.begin());
    } else {
      ++next_;
    }
    return SerialReservation{index, std::to_string(1000 + index)};
  }
  std::optional<programming::BurnJob> job_for(const std::optional<SerialReservation>& serial, std::string&) override {
    programming::BurnJob job = session::job_of(program_, path_, programming::Requester::batch);
    if (serial) {
      image::ImageBuffer with = program_.buffer();
      with.set_word(SERIAL_WORD, uint16_t(0x3400 | (serial->index & 0xFF)));
      const std::array<uint8_t, image::PROGRAM_WORDS> no_breakpoints{};
      job.cksum = image::build_download_buffer(with, no_breakpoints, job.buffer);
    }
    return job;
  }
  bool finish(const std::optional<SerialReservation>& serial, SerialDisposition disposition,
              const session::AttemptRecord& record, std::string&) override {
    records.push_back({serial, disposition, record});
    if (disposition == SerialDisposition::consumed) ++passed_;
    if (serial && disposition == SerialDisposition::released) released_.insert(serial->index);
    return true;
  }

  struct Finished {
    std::optional<SerialReservation> serial;
    SerialDisposition disposition;
    session::AttemptRecord record;
  };
  std::vector<Finished> records;
  int limit_ = -1;

private:
  image::ImageBuffer buffer_{};
  image::ProgramImage program_{buffer_};
  std::string path_;
  int64_t next_ = 0;
  int passed_ = 0;
  std::set<int64_t> released_;
};

class ProductionBurn : public ::testing::Test {
protected:
  ProductionBurn() : dir_(test_support::make_temp_dir("vuv-production-")) {
    std::ofstream(path("prog.hex"), std::ios::binary)
        << test_support::hex_text(test_support::program_words(7, 4096), HALF_CHIP_0);
  }
  ~ProductionBurn() override {
    emulator_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A new emulator with the scenario's chip, of which the run knows nothing yet.
  void plug(const std::string& scenario) {
    memories_ = std::make_unique<session::ChipMemories>();
    std::ofstream(path("emu.ini"), std::ios::binary) << scenario;
    std::string error;
    emulator_ = emu::PluggedEmulator::plug(bus_, path("emu.ini"), path("trace.jsonl"), &error, "emuA");
    ASSERT_TRUE(emulator_) << error;
  }
  std::string trace() const {
    std::ifstream in(path("trace.jsonl"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Whether the emulator was sent a burn command (the initialise or a block).
  bool burn_sent() const {
    const std::string t = trace();
    return t.find("\"bytes\":\"18") != std::string::npos || t.find("\"op\":\"OTP_SEND\"") != std::string::npos;
  }
  session::ChipResult burn_one(KeptLine& line) {
    session::EmulatorSession emulator(bus_, bus_->enumerate(usb::EMULATOR_VID, usb::EMULATOR_PID).at(0), memories_->of("emuA"),
                                      timing_);
    EXPECT_EQ(emulator.connect(), session::Connection::ready);
    return session::burn_chip(emulator, line, {});
  }

  std::string dir_;
  std::shared_ptr<usb::VirtualBus> bus_ = std::make_shared<usb::VirtualBus>("");
  std::unique_ptr<emu::PluggedEmulator> emulator_;
  std::unique_ptr<session::ChipMemories> memories_;
  programming::Timing timing_;
};

TEST_F(ProductionBurn, EachAttemptLeavesItsNumberAsItsEndSays) {
  const struct {
    const char* name;
    const char* scenario;
    const char* result;
    const char* reason;
    SerialDisposition disposition;
    bool reserved;  // a number was reserved for it
    bool sent;      // a burn command reached the emulator
  } cases[] = {
      {"blank chip", "", "burned", "", SerialDisposition::consumed, true, true},
      {"position already programmed", "[chip]\nmode = 4K\npositions = 0\n", "not_blank", "not_blank",
       SerialDisposition::released, false, false},
      {"refused at the initialise", "[faults]\notp_init = 39\n", "refused", "chip_refused",
       SerialDisposition::released, true, true},
      {"verification failed at a block", "[faults]\nblock.1 = 43\n", "verify_failed", "verify_failed",
       SerialDisposition::spent, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plug(c.scenario);
    KeptLine line(path("prog.hex"));
    const session::ChipResult chip = burn_one(line);
    ASSERT_EQ(line.records.size(), 1u) << "one record per attempt";
    const auto& kept = line.records[0];
    EXPECT_TRUE(chip.recorded);
    EXPECT_EQ(kept.record.result, c.result) << chip.report.line;
    EXPECT_EQ(kept.record.reason_code, c.reason);
    EXPECT_EQ(kept.disposition, c.disposition);
    EXPECT_EQ(kept.serial.has_value(), c.reserved);
    EXPECT_EQ(kept.record.serial, c.reserved ? "1000" : "");
    EXPECT_EQ(kept.record.emulator, "emuA");
    EXPECT_EQ(kept.record.otp_size, 4096);
    EXPECT_EQ(kept.record.position, 0);
    EXPECT_EQ(burn_sent(), c.sent) << trace();
    EXPECT_NE(trace().find("\"bytes\":\"1b"), std::string::npos) << "the blank check was asked\n" << trace();
    emulator_.reset();
    std::filesystem::remove(path("trace.jsonl"));
  }
}

TEST_F(ProductionBurn, AFailedChipsNumberGoesToTheNextAndTheLimitStopsTheJob) {
  plug("[faults]\notp_init = 39\n");
  KeptLine line(path("prog.hex"));
  line.limit_ = 1;
  burn_one(line);  // refused before anything was written: its number, 0, goes back
  emulator_.reset();
  plug("");
  const session::ChipResult passed = burn_one(line);
  EXPECT_EQ(passed.report.result, session::BurnReport::Result::burned) << passed.report.line;
  EXPECT_EQ(passed.record.serial, "1000") << "the released number is the next one given";
  std::string error;
  EXPECT_EQ(passed.record.cksum, line.job_for(SerialReservation{0, "1000"}, error)->cksum) << "the burned words' checksum";
  const session::ChipResult after = burn_one(line);
  ASSERT_TRUE(after.limit);
  EXPECT_EQ(line.records.size(), 2u) << "nothing recorded once the limit is reached";
}

}  // namespace
