// The record store's file (what it opens and what it refuses untouched), its counters and its
// export, read back by a parser of each format.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "records/export.h"
#include "records_test_support.h"

namespace {

using records::By;
using records::Record;
using records::Store;
using records_test::attempt;
using records_test::file_bytes;
using records_test::query;
using records_test::StoreFolder;

// Binary mode keeps the bytes as given on every platform, with no "\n" turned into CR LF. The
// stream is a temporary, so the file is flushed and closed before this returns.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(std::filesystem::u8path(path), std::ios::binary) << bytes;
}

// SQLite creates the file when the path has none, which is how a case below gets its foreign
// database. A failed ASSERT returns from this helper alone; the caller runs on.
void run_sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Each file is refused with a line naming it and why, and keeps every byte.
TEST(RecordStore, RefusesWhatIsNoStoreOfItsOwnAndLeavesItAlone) {
  // `make` is a plain function pointer, so its lambdas can capture nothing and get the path as an
  // argument. `line` is a fragment looked for anywhere in the error.
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    const char* line;
  };
  // The cut-short database needs the explicit length 16, or the string would stop before the NUL
  // that ends SQLite's magic. With 84 filler bytes it is 100 bytes long, exactly a SQLite header
  // with no page content behind it.
  const Case cases[] = {
      {"a text file", [](const std::string& p) { write_file(p, "serial,result\n1,burned\n"); },
       "not a VUV record store"},
      {"a database file cut short",
       [](const std::string& p) { write_file(p, std::string("SQLite format 3\0", 16) + std::string(84, '\x7f')); },
       "not a VUV record store"},
      {"another program's database", [](const std::string& p) { run_sql(p, "CREATE TABLE chips (serial TEXT)"); },
       "another program's database"},
      {"a store of a newer VUV",
       [](const std::string& p) {
         // The opened store is a temporary that is gone before the next line, so the SQL below
         // runs on a store nobody else has open.
         ASSERT_TRUE(Store::open(p).store);
         // Leaving write-ahead mode folds the log into the main file and removes it. Without that,
         // the byte comparison could miss content, and the check for a "-wal" file would say
         // nothing about the refused open.
         run_sql(p, "PRAGMA journal_mode = DELETE; UPDATE schema_version SET version = 2");
       },
       "made by a newer VUV (record store version 2, this one reads 1): not opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreFolder folder;
    const std::string path = folder.path();
    c.make(path);
    // Taken after the file is made and before the store sees it, so any difference found below
    // comes from the refused open.
    const std::string before = file_bytes(path);
    Store::Opened opened = Store::open(path);
    EXPECT_FALSE(opened.store);
    // `rfind` from position 0 can match only at the start, so this asks whether the line begins
    // with the path.
    EXPECT_EQ(opened.error.rfind(path + ": ", 0), 0u) << opened.error;
    EXPECT_NE(opened.error.find(c.line), std::string::npos) << opened.error;
    EXPECT_EQ(file_bytes(path), before);
    // A side file here would mean the refused database had been opened in write-ahead mode, even
    // with its own bytes unchanged.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(path + "-wal")));
  }
}

TEST(RecordStore, SaysWhyItCannotOpen) {
  StoreFolder folder;
  // SQLite creates a missing file but not a missing folder, so this open fails on every platform.
  const std::string path = folder.path("no such folder/records.db");
  Store::Opened opened = Store::open(path);
  EXPECT_FALSE(opened.store);
  EXPECT_EQ(opened.error, path + ": cannot open the record store: unable to open database file");
}

// Another program in the middle of a long step: the store waits as long as it was told, then
// says who is in the way, whether it is opening or reserving.
TEST(RecordStore, SaysWhenAnotherProgramHoldsIt) {
  StoreFolder folder;
  const std::string path = folder.path();
  // The wait is cut to 50 ms because the test sits through it twice: once in `reserve` and once in
  // the second open.
  Store::Opened opened = Store::open(path, std::chrono::milliseconds(50));
  ASSERT_TRUE(opened.store) << opened.error;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take no lock until its first
  // statement, and the store would meet nobody.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string error;
  EXPECT_FALSE(opened.store->reserve("J", "line-1", "emu0", &error));
  EXPECT_EQ(error, path + ": cannot reserve a serial number: another program holds it (database is locked)");
  EXPECT_EQ(Store::open(path, std::chrono::milliseconds(50)).error,
            path + ": cannot open the record store: another program holds it (database is locked)");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same store object is used again: a reservation refused for the lock must leave it able to
  // reserve once the lock is gone.
  EXPECT_TRUE(opened.store->reserve("J", "line-1", "emu0", &error)) << error;
}

#ifndef _WIN32
// A name is a file's name, whatever it looks like: SQLite would take this one for a memory
// database and lose every record at the close.
TEST(RecordStore, TakesANameThatLooksLikeAUriAsAFileName) {
  StoreFolder folder;
  const std::filesystem::path was = std::filesystem::current_path();
  // SQLite looks for "file:" at the very start of a name, so the name has to be relative, and the
  // working directory has to be the test's folder.
  std::filesystem::current_path(folder.path(""));
  const std::string name = "file:records.db?mode=memory";
  {
    Store::Opened opened = Store::open(name);
    ASSERT_TRUE(opened.store) << opened.error;
    ASSERT_TRUE(opened.store->add(attempt("emu0", "burned")));
  }
  // Here the name has the folder in front and no longer starts with "file:", so it can mean
  // nothing but a file on disk. Finding the record there proves that the store, closed by now,
  // wrote a real file.
  EXPECT_EQ(query(folder.path(name), "SELECT emulator FROM records"),
            (std::vector<std::vector<std::string>>{{"emu0"}}));
  std::filesystem::current_path(was);
}
#endif

// A new store keeps a write-ahead log, and what it was given comes back as it was, after the
// store is opened again.
TEST(RecordStore, KeepsEachRecordAsGiven) {
  StoreFolder folder;
  // The values are chosen to upset quoting and encoding: a comma, double quotes, a line end inside
  // a field, and text outside ASCII.
  Record odd = attempt("emu,1 \"left\"", "verify_failed", "verify_failed");
  odd.station = "线体\r\n2";
  odd.verify_address = 0x1ffe;
  odd.time = "2027-01-04T23:30:12.345Z";
  {
    Store::Opened opened = Store::open(folder.path());
    ASSERT_TRUE(opened.store) << opened.error;
    ASSERT_TRUE(opened.store->add(odd));
  }
  // Write-ahead mode is stored in the database file, so a separate connection sees it after the
  // store has closed.
  EXPECT_EQ(query(folder.path(), "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
  Store::Opened opened = Store::open(folder.path());
  ASSERT_TRUE(opened.store) << opened.error;
  std::vector<Record> read;
  // `push_back` returns nothing, so the comma expression supplies the `true` that lets the walk go
  // on to the next record.
  ASSERT_TRUE(opened.store->each_record([&](const Record& r) { return read.push_back(r), true; }, nullptr));
  ASSERT_EQ(read.size(), 1u);
  // The id is the store's to give, so the expected record takes it over. The id comparison below
  // therefore holds by construction; the other fields are the real check.
  odd.id = read[0].id;
  const Record& r = read[0];
  EXPECT_EQ(std::tie(r.time, r.station, r.emulator, r.job, r.job_checksum, r.file_sha256, r.mode, r.serial, r.outcome,
                     r.reason_code),
            std::tie(odd.time, odd.station, odd.emulator, odd.job, odd.job_checksum, odd.file_sha256, odd.mode,
                     odd.serial, odd.outcome, odd.reason_code));
  EXPECT_EQ(std::tie(r.id, r.cksum, r.position, r.serial_index, r.verify_address, r.duration_ms),
            std::tie(odd.id, odd.cksum, odd.position, odd.serial_index, odd.verify_address, odd.duration_ms));
}

TEST(RecordStore, CountsFromItsRecordsPerEmulatorAndPerJob) {
  StoreFolder folder;
  {
    Store::Opened opened = Store::open(folder.path());
    ASSERT_TRUE(opened.store) << opened.error;
    struct Row {
      const char* job;
      const char* emulator;
      const char* outcome;
      const char* reason;
    };
    // For job J, emu0 has 3 attempts with 2 burned, and emu1 has 4 with 1 burned. The one K row is
    // there to show whether a count filtered by job leaks into another.
    const Row rows[] = {{"J", "emu0", "burned", ""},
                        {"J", "emu0", "burned", ""},
                        {"J", "emu0", "verify_failed", "verify_failed"},
                        {"J", "emu1", "burned", ""},
                        {"J", "emu1", "refused", "position_used"},
                        {"J", "emu1", "refused", "position_used"},
                        {"J", "emu1", "stopped", ""},
                        {"K", "emu0", "burned", ""}};
    for (const Row& row : rows) {
      Record r = attempt(row.emulator, row.outcome, row.reason);
      r.job = row.job;
      ASSERT_TRUE(opened.store->add(r));
    }
  }
  // Opened again: the counts come from the file, not from the program that wrote it.
  Store::Opened opened = Store::open(folder.path());
  ASSERT_TRUE(opened.store) << opened.error;
  std::vector<records::Counters> per_emulator = opened.store->counters(By::emulator, "J");
  ASSERT_EQ(per_emulator.size(), 2u);
  EXPECT_EQ(per_emulator[0].emulator, "emu0");
  EXPECT_EQ(per_emulator[0].attempts, 3);
  EXPECT_EQ(per_emulator[0].burned, 2);
  EXPECT_EQ(per_emulator[0].failed, (std::map<std::string, int64_t>{{"verify_failed", 1}}));
  // Yield is burned over attempts, 2 of 3 here, so refused and stopped attempts lower it as well.
  EXPECT_DOUBLE_EQ(per_emulator[0].yield(), 2.0 / 3.0);
  EXPECT_EQ(per_emulator[1].emulator, "emu1");
  EXPECT_EQ(per_emulator[1].station, "line-1");
  EXPECT_EQ(per_emulator[1].attempts, 4);
  EXPECT_EQ(per_emulator[1].burned, 1);
  // Failures are counted under their reason code, or under the outcome when there is no reason:
  // "refused" shows up as "position_used", while "stopped" keeps its own name.
  EXPECT_EQ(per_emulator[1].failed, (std::map<std::string, int64_t>{{"position_used", 2}, {"stopped", 1}}));
  // With no job given, the 3 attempts in J and the 1 in K add up to 4.
  EXPECT_EQ(opened.store->counters(By::emulator)[0].attempts, 4);  // emu0 in both jobs

  std::vector<records::Counters> per_job = opened.store->counters(By::job);
  ASSERT_EQ(per_job.size(), 2u);
  // Both emulators together: 3 + 4 attempts and 2 + 1 burned.
  EXPECT_EQ(std::tie(per_job[0].job, per_job[0].attempts, per_job[0].burned), std::make_tuple("J", 7, 3));
  EXPECT_EQ(std::tie(per_job[1].job, per_job[1].attempts, per_job[1].burned), std::make_tuple("K", 1, 1));
  EXPECT_DOUBLE_EQ(per_job[1].yield(), 1.0);
}

// An RFC 4180 reader, as a spreadsheet or a script reads the export: quoted fields may hold
// commas, doubled quotes and line ends; records end in CR LF.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  // Every row starts with one empty field, here and at each line end, so `rows.back().back()`
  // always exists.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Fetched anew for each character, because adding a field or a row may move the strings and
    // leave an older reference dangling.
    std::string& field = rows.back().back();
    if (quoted) {
      // Inside quotes a doubled quote stands for one and its second half is skipped; a single one
      // closes the field. So `"a ""b"""` reads as `a "b"`, and commas and line ends are plain
      // text.
      if (c != '"')
        field += c;
      else if (i + 1 < text.size() && text[i + 1] == '"')
        field += text[++i];
      else
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      rows.emplace_back(1);
    } else {
      field += c;
    }
  }
  EXPECT_FALSE(quoted) << "a quoted field never ends";
  // The last CR LF has already opened a new row, which must still be a single empty field. It is
  // dropped below; text after the last line end would make it differ.
  EXPECT_EQ(rows.back(), std::vector<std::string>(1)) << "the last record has no line end";
  rows.pop_back();
  return rows;
}

// Gives each test a store with two records: one that consumed a reservation, and one added without
// any, full of awkward text. `records_` is read back from the store, so it holds the ids and times
// the exports must show.
class Export : public testing::Test {
protected:
  void SetUp() override {
    Store::Opened opened = Store::open(folder_.path());
    ASSERT_TRUE(opened.store) << opened.error;
    store_ = std::move(opened.store);
    std::string error;
    std::optional<records::Reservation> r = store_->reserve("J", "line-1", "emu0", &error);
    ASSERT_TRUE(r) << error;
    Record burned = attempt("emu0", "burned");
    // The leading zeros would be lost if an export treated the serial as a number.
    burned.serial = "000042";
    ASSERT_TRUE(store_->consume(*r, burned));
    Record odd = attempt("emu,1 \"left\"", "verify_failed", "verify_failed");
    odd.station = "线体\r\n2";
    odd.verify_address = 0x1ffe;
    ASSERT_TRUE(store_->add(odd));
    ASSERT_TRUE(store_->each_record([&](const Record& rec) { return records_.push_back(rec), true; }, nullptr));
  }

  std::string exported(records::ExportFormat format) {
    std::ostringstream out;
    std::string error;
    EXPECT_TRUE(records::export_records(*store_, format, out, &error)) << error;
    return out.str();
  }

  // Each record's fields as the export's texts, in the documented order.
  static std::vector<std::string> texts_of(const Record& r) {
    // Takes any optional number; an absent one becomes empty text, which is how the CSV shows it
    // and how the JSON test renders null.
    auto maybe = [](const auto& n) { return n ? std::to_string(*n) : std::string(); };
    // The order must match `records::record_fields()`, since the tests compare by position. A
    // field added there needs its text here at the same place.
    return {std::to_string(r.id),
            r.time,
            r.station,
            r.emulator,
            r.job,
            r.job_checksum,
            r.file_sha256,
            std::to_string(r.cksum),
            r.mode,
            std::to_string(r.position),
            r.serial,
            maybe(r.serial_index),
            r.outcome,
            r.reason_code,
            maybe(r.verify_address),
            std::to_string(r.duration_ms)};
  }

  // Declared before `store_`, so it is destroyed after it: the store closes its file while the
  // folder object still exists.
  StoreFolder folder_;
  std::unique_ptr<Store> store_;
  std::vector<Record> records_;
};

TEST_F(Export, CsvReadsBackAsTheRecords) {
  std::vector<std::vector<std::string>> rows = parse_csv(exported(records::ExportFormat::csv));
  // One header and two records. The line end inside the second record's station must not start a
  // fourth row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], records::record_fields());
  EXPECT_EQ(rows[1], texts_of(records_[0]));
  EXPECT_EQ(rows[2], texts_of(records_[1]));
  EXPECT_EQ(rows[1][11], "0");     // serial_index
  EXPECT_EQ(rows[2][11], "");      // none: the record of a burn that reserved no number
  EXPECT_EQ(rows[2][14], "8190");  // verify_address
}

TEST_F(Export, JsonLinesReadBackAsTheRecords) {
  // Splitting at each "\n" works only if line ends inside strings are escaped; a raw one from the
  // station would cut its object in two and fail the parse.
  std::istringstream lines(exported(records::ExportFormat::jsonl));
  // `ordered_json` keeps the keys as they stand in the text. The plain `json` type sorts them, and
  // the check of the field order would be lost.
  std::vector<nlohmann::ordered_json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::ordered_json::parse(line));
  ASSERT_EQ(objects.size(), records_.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    const nlohmann::ordered_json& o = objects[i];
    std::vector<std::string> names;
    for (const auto& item : o.items()) names.push_back(item.key());
    EXPECT_EQ(names, records::record_fields());  // in the documented order
    std::vector<std::string> texts;
    for (const auto& item : o.items())
      texts.push_back(item.value().is_string() ? item.value().get<std::string>()
                      : item.value().is_null() ? std::string()
                                               : item.value().dump());
    EXPECT_EQ(texts, texts_of(records_[i]));
    // The texts above cannot tell the number 5 from the string "5", nor null from an empty string.
    // This check and those after the loop look at the JSON types themselves.
    EXPECT_TRUE(o["cksum"].is_number_integer());
  }
  EXPECT_EQ(objects[0]["serial"], "000042");
  EXPECT_TRUE(objects[0]["verify_address"].is_null());
  EXPECT_TRUE(objects[1]["serial_index"].is_null());
  EXPECT_EQ(objects[1]["verify_address"], 0x1ffe);
}

// A name from outside that is no UTF-8 (a station named in another code page) ends no export.
TEST_F(Export, JsonLinesTakeTextThatIsNoUtf8) {
  Record gbk = attempt("emu0", "burned");
  gbk.station = "\xcf\xdf";  // "线" in GBK
  ASSERT_TRUE(store_->add(gbk));
  std::istringstream lines(exported(records::ExportFormat::jsonl));
  std::vector<std::string> stations;
  for (std::string line; std::getline(lines, line);)
    stations.push_back(nlohmann::json::parse(line)["station"].get<std::string>());
  // 0xCF opens a two-byte sequence, but 0xDF cannot continue it and nothing follows 0xDF, so each
  // byte becomes its own U+FFFD. The parser rejects invalid UTF-8, so getting this far already
  // shows that the line is valid.
  EXPECT_EQ(stations.back(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // CSV has no such rule about encoding: the station, field 2, comes out with its original bytes.
  EXPECT_EQ(parse_csv(exported(records::ExportFormat::csv)).back()[2], gbk.station);
}

}  // namespace
