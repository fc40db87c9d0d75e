// Job files: what a written job holds and gives back, the password kept only as a hash, the
// operator's confirmation, and every reason a job is refused.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "image/program_image.h"
#include "image_test_support.h"
#include "log/log_pane.h"
#include "production/job.h"
#include "production/password.h"

namespace {

using namespace production;
using image_test::word_record;
using nlohmann::json;

// 4K mode position 1: a program at word 0 with a three-RETLW table at 0x11-0x13 behind a computed call.
std::string program_hex(uint16_t first_word = 0x3000) {
  // first_word changes word 0 and nothing else: 0x3001 gives a file that still loads as 4K
  // position 1 with the same table, but whose bytes differ from those the job was made from.
  return word_record(0x0000, {first_word, 0x2010, 0x00A1, 0x2809}) + word_record(0x0010, {0x0782, 0x3400, 0x3400, 0x3400}) +
         word_record(0x2000, {0x3FFF, 0x3BFF, 0x3EFF}) + image_test::END_RECORD;
}

// Gives the raw bytes back as a string, line ends untouched, so two reads can be compared for an
// exact match. The read is given a limit of 1 << 20 = 1,048,576 bytes.
std::string slurp(const std::string& path) {
  std::vector<uint8_t> bytes;
  image::read_regular_file(path, 1 << 20, bytes);
  return {bytes.begin(), bytes.end()};
}

// Each test gets its own directory, HEX file and loaded program. The members initialise in the
// order they are declared, and later ones use earlier ones: hex and job_path need dir, and program
// is bound to *buffer. Keep that order when adding a member.
class Jobs : public ::testing::Test {
public:  // the refusal cases spoil the job through these
  image_test::TempDir dir;
  std::string hex = dir.file("blink.hex", program_hex());
  std::string job_path = platform::utf8_path(dir.path() / "line.vuvjob");
  std::unique_ptr<image::ImageBuffer> buffer = std::make_unique<image::ImageBuffer>();
  image::ProgramImage program{*buffer};

  // The refusal texts are compared in English, and the language is state shared by the whole
  // process, so TearDown has to put Chinese back for tests that compare Chinese text.
  void SetUp() override {
    i18n::set_language(i18n::Language::English);
    logging::TextLogPane pane;
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a program that
    // did not load.
    ASSERT_EQ(program.load(hex, pane), image::LoadStatus::loaded);
  }
  void TearDown() override { i18n::set_language(i18n::Language::Chinese); }

  // A valid job to start from; tests change one setting at a time. Width 6 in BCD is two digits a
  // word, hence the three table words: number 1000 is written as 00, 10, 00.
  JobSettings settings() const {
    JobSettings s;
    s.serial.source = SerialSource::counter;
    s.serial.start = 1000;
    s.serial.format = SerialFormat::bcd;
    s.serial.width = 6;
    s.serial.words = {0x11, 0x12, 0x13};
    s.limit = 500;
    s.station = "Line 2 / station 1";
    s.records = platform::utf8_path(dir.path() / "records.sqlite");
    s.password = "open sesame";
    return s;
  }
  JobLoad write() { return write(settings()); }
  // Hands over both the path of the HEX file and the program loaded in SetUp. The file on disk can
  // therefore be made to differ from the loaded one, which is what the refusal for a rewritten
  // file rests on.
  JobLoad write(const JobSettings& s) { return write_job(job_path, hex, program, s); }
  // The written job's text with edit applied, written back; with_checksum: its checksum made to
  // match again, as a hand edit that knows the rule would.
  void edit(const std::function<void(json&)>& change, bool with_checksum) {
    json j = json::parse(slurp(job_path));
    change(j);
    if (with_checksum) {
      // job_checksum works on a Job, not on JSON, so the changed text has to go through load_job
      // once, with its old checksum, to become one.
      dir.file("line.vuvjob", j.dump(2));
      JobLoad seen = load_job(job_path);  // refused for its checksum: the fields are read all the same
      // Without a matching checksum the job would be refused as edited by hand, and the refusal
      // under test would not be reached.
      j["checksum"] = job_checksum(seen.job);
    }
    dir.file("line.vuvjob", j.dump(2));
  }
};

TEST_F(Jobs, AWrittenJobLoadsBackWithItsFileAndSettings) {
  const JobLoad written = write();
  ASSERT_TRUE(written.ok()) << written.error;
  const JobLoad job = load_job(job_path);
  ASSERT_TRUE(job.ok()) << job.error;
  const Job& j = job.job;
  EXPECT_EQ(j.hex_path, "blink.hex");  // beside the job: the two move together
  EXPECT_EQ(j.hex_file, hex);
  EXPECT_EQ(j.mode, "4K");
  EXPECT_EQ(j.position, 1);
  EXPECT_EQ(j.otp_size, 4096);
  // Position 1 times the 4096 words of the mode.
  EXPECT_EQ(j.burn_offset, 0x1000);
  EXPECT_EQ(j.serial.words, (std::vector<uint16_t>{0x11, 0x12, 0x13}));
  EXPECT_EQ(j.serial.format, SerialFormat::bcd);
  EXPECT_EQ(j.limit, 500u);
  EXPECT_EQ(j.station, "Line 2 / station 1");
  EXPECT_EQ(j.records, "records.sqlite");
  // The job stores the path relative to itself (line above); records_file is the same path
  // resolved against the job's directory.
  EXPECT_EQ(j.records_file, platform::utf8_path(dir.path() / "records.sqlite"));
  EXPECT_EQ(j.checksum, written.job.checksum);
  EXPECT_EQ(j.checksum.size(), 8u);
  // An empty SerialNumber changes no word, so this is the checksum of the file as it stands,
  // before any number goes in.
  EXPECT_EQ(j.cksum, apply_serial(*buffer, {}).cksum);
  EXPECT_EQ(j.image->bytes, buffer->bytes);
  // Index 0 is the start value, 1000, padded to the width of 6.
  EXPECT_EQ(serial_for(j.serial, 0).text, "001000");
}

TEST_F(Jobs, ThePasswordIsKeptOnlyAsASlowHash) {
  ASSERT_TRUE(write().ok());
  const std::string text = slurp(job_path);
  EXPECT_EQ(text.find("open sesame"), std::string::npos);
  EXPECT_NE(text.find("$argon2id$"), std::string::npos);
  const Job job = load_job(job_path).job;
  EXPECT_TRUE(check_password(job, "open sesame"));
  // A password is compared as typed: a trailing space makes it another password, unlike the
  // checksum digits, where surrounding blanks are ignored.
  EXPECT_FALSE(check_password(job, "open sesame "));
  EXPECT_FALSE(check_password(job, ""));

  JobSettings none = settings();
  none.password.clear();
  ASSERT_TRUE(write(none).ok());
  EXPECT_FALSE(check_password(load_job(job_path).job, ""));  // no password: nothing unlocks
}

TEST_F(Jobs, TheOperatorConfirmsTheChecksumsLastFourDigits) {
  Job job = write().job;
  // Set in memory only, so that the digits are known; the confirmation looks at the Job it is
  // given and not at the file.
  job.checksum = "1A2B3C4D";
  EXPECT_TRUE(confirms_checksum(job, "3C4D"));
  // Blanks around the digits and their case do not matter.
  EXPECT_TRUE(confirms_checksum(job, " 3c4d\n"));
  EXPECT_FALSE(confirms_checksum(job, "3C4"));
  // Ending in the right digits is not enough: exactly four are wanted.
  EXPECT_FALSE(confirms_checksum(job, "2B3C4D"));
  EXPECT_FALSE(confirms_checksum(job, "3C4E"));
}

TEST_F(Jobs, ARefusedJobSaysWhyInOneLine) {
  // spoil damages a freshly written job or its HEX file; reason is a fragment of the error
  // expected. Cases that pass true to edit keep the checksum matching, so that the fault itself is
  // what is reported. In the serial word case 0x1000 is the first word past a 4096-word program,
  // which ends at 0x0FFF.
  const struct {
    const char* name;
    std::function<void(Jobs&)> spoil;
    const char* reason;
  } cases[] = {
      {"malformed", [](Jobs& t) { t.dir.file("line.vuvjob", "{\n  \"version\": 1,\n  \"mode\" \"4K\"\n}\n"); },
       "line.vuvjob:3: the job file is not valid JSON"},
      {"a later version", [](Jobs& t) { t.edit([](json& j) { j["version"] = 2; }, false); }, "unknown job file version 2"},
      {"edited by hand", [](Jobs& t) { t.edit([](json& j) { j["limit"] = 5000; }, false); }, "the job was edited by hand"},
      {"an unknown field", [](Jobs& t) { t.edit([](json& j) { j["limt"] = 5; }, true); }, "unknown field limt"},
      {"a field of the wrong kind", [](Jobs& t) { t.edit([](json& j) { j["serial"]["width"] = "6"; }, true); },
       "field serial.width is missing or invalid"},
      {"the file changed", [](Jobs& t) { t.dir.file("blink.hex", program_hex(0x3001)); }, "file changed since the job was made"},
      {"the file is gone", [](Jobs& t) { std::filesystem::remove(t.dir.path() / "blink.hex"); }, "HEX file is missing"},
      {"a field twice",
       [](Jobs& t) {
         std::string text = slurp(t.job_path);
         // Done on the text because a json object holds a key once: a second limit could not be
         // added through edit.
         text.insert(text.find("\"limit\""), "\"limit\": 5000,\n  ");
         t.dir.file("line.vuvjob", text);
       },
       "names the field limit twice"},
      {"a file the burn rule refuses",
       [](Jobs& t) {
         std::string bad = program_hex();
         bad[bad.find("\r\n") - 1] ^= 1;  // the first record's checksum
         t.dir.file("blink.hex", bad);
         // The job must name the hash of the damaged file; otherwise the load would stop at the
         // file having changed and not reach the record checksum.
         const std::string sha = production::sha256_hex({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()});
         t.edit([&](json& j) { j["file"]["sha256"] = sha; }, true);
       },
       "blink.hex:1: wrong record checksum"},
      {"another mode", [](Jobs& t) { t.edit([](json& j) { j["mode"] = "8K"; }, true); },
       "decodes to 4K mode position 1; the job names 8K mode position 1"},
      {"another position", [](Jobs& t) { t.edit([](json& j) { j["position"] = 0; }, true); }, "the job names 4K mode position 0"},
      {"a serial word outside the program", [](Jobs& t) { t.edit([](json& j) { j["serial"]["words"][2] = "0x1000"; }, true); },
       "0x1000 lies outside the job's program area (0x0000-0x0FFF)"},
      {"a costly password hash",
       [](Jobs& t) {
         t.edit([](json& j) {
           std::string hash = j["password_hash"];
           // Replaces four characters, the ",t=" of the Argon2 parameters and the first digit of
           // the time cost after it, so the hash keeps its form but asks for more passes.
           hash.replace(hash.find(",t="), 4, ",t=9");
           j["password_hash"] = hash;
         }, true);
       },
       "password hash was not made by VUV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case. The HEX file comes first, since write refuses a file that differs
    // from the loaded program.
    dir.file("blink.hex", program_hex());
    ASSERT_TRUE(write().ok());
    c.spoil(*this);
    const JobLoad job = load_job(job_path);
    EXPECT_NE(job.error.find(c.reason), std::string::npos) << job.error;
    EXPECT_EQ(job.error.find('\n'), std::string::npos);
  }
}

TEST_F(Jobs, AListJobPinsItsListAndReadsItsNumbers) {
  JobSettings s = settings();
  s.serial.source = SerialSource::list;
  s.serial.list_path = dir.file("numbers.txt", "000017\n000005\n");
  ASSERT_TRUE(write(s).ok());
  JobLoad job = load_job(job_path);
  ASSERT_TRUE(job.ok()) << job.error;
  EXPECT_EQ(job.job.serial.list_path, "numbers.txt");
  EXPECT_EQ(serial_for(job.job.serial, 1).text, "000005");

  // Same length as before, so a check of the size alone would miss it. The new list also repeats a
  // number, yet the change is what gets reported.
  dir.file("numbers.txt", "000017\n000017\n");
  EXPECT_NE(load_job(job_path).error.find("the serial number list changed since the job was made"), std::string::npos);
}

TEST_F(Jobs, NothingIsWrittenThatWouldNotLoad) {
  ASSERT_TRUE(write().ok());
  const std::string good = slurp(job_path);
  JobSettings s = settings();
  s.serial.words = {0x10, 0x11, 0x12};  // 0x10 is the computed call, no RETLW
  const JobLoad refused = write(s);
  EXPECT_NE(refused.error.find("0x0010 is no RETLW in the file (0x0782)"), std::string::npos) << refused.error;
  // rfind with position 0 can match only at the start, so this tests that the error begins with
  // the job's path.
  EXPECT_EQ(refused.error.rfind(job_path + ": ", 0), 0u) << "names the job, not the file it was staged in: " << refused.error;
  // A refused write leaves the earlier job byte for byte as it was.
  EXPECT_EQ(slurp(job_path), good);

  dir.file("blink.hex", program_hex(0x3001));  // rewritten since the window loaded it
  EXPECT_NE(write().error.find("changed since it was loaded"), std::string::npos);
  EXPECT_EQ(slurp(job_path), good);
  // The staged file is gone too, after both refusals.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "line.vuvjob.new"));
}

}  // namespace
