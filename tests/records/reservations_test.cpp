// The serial reservations: which index comes next, that each ends once, and that none is given
// twice when processes share the store, end at once or are killed in the middle of a step.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "deadline.h"
#include "records_test_support.h"

namespace {

using records::Reservation;
using records::Store;
using records_test::attempt;
using records_test::query;
using records_test::StoreFolder;

// r: reserve on job, expecting index; c, x, s: consume, release or spend the reservation held
// for index; C, X, S: the same on one already ended, which is refused and writes nothing;
// o: close the store and open it again, which reports the reservations still held and spends
// them.
struct Step {
  char op;
  const char* job;
  int64_t index;
};
struct RuleCase {
  const char* rule;
  std::vector<Step> steps;
};

const RuleCase RULE_CASES[] = {
    {"counts up from zero", {{'r', "A", 0}, {'r', "A", 1}, {'c', "A", 0}, {'r', "A", 2}}},
    {"a released index is the next one given",
     {{'r', "A", 0}, {'r', "A", 1}, {'r', "A", 2}, {'x', "A", 1}, {'r', "A", 1}, {'r', "A", 3}}},
    {"the lowest released index first",
     {{'r', "A", 0},
      {'r', "A", 1},
      {'r', "A", 2},
      {'x', "A", 2},
      {'x', "A", 0},
      {'r', "A", 0},
      {'r', "A", 2},
      {'r', "A", 3}}},
    {"a spent index is never given again", {{'r', "A", 0}, {'s', "A", 0}, {'r', "A", 1}}},
    {"past the highest reserved, not the highest open",
     {{'r', "A", 0}, {'r', "A", 1}, {'c', "A", 1}, {'x', "A", 0}, {'r', "A", 0}, {'r', "A", 2}}},
    {"each job counts alone", {{'r', "A", 0}, {'r', "B", 0}, {'r', "A", 1}, {'x', "B", 0}, {'r', "B", 0}}},
    {"a reservation open at a restart is spent, not given again",
     {{'r', "A", 0}, {'r', "A", 1}, {'c', "A", 0}, {'o', "", 0}, {'r', "A", 2}}},
    {"a reservation ends once",
     {{'r', "A", 0},
      {'c', "A", 0},
      {'C', "A", 0},
      {'X', "A", 0},
      {'S', "A", 0},
      {'r', "A", 1},
      {'x', "A", 1},
      {'C', "A", 1},
      {'r', "A", 1}}},
};

TEST(Reservations, FollowTheRules) {
  for (const RuleCase& c : RULE_CASES) {
    SCOPED_TRACE(c.rule);
    StoreFolder folder;
    Store::Opened opened = Store::open(folder.path());
    ASSERT_TRUE(opened.store) << opened.error;
    std::map<std::pair<std::string, int64_t>, Reservation> held, ended;
    size_t records = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(1, step.op) + " " + step.job + " " + std::to_string(step.index));
      Store& store = *opened.store;
      const auto key = std::make_pair(std::string(step.job), step.index);
      if (step.op == 'r') {
        std::string error;
        std::optional<Reservation> r = store.reserve(step.job, "line-1", "emu0", &error);
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->index, step.index);
        held[key] = *r;
      } else if (step.op == 'o') {
        std::set<std::pair<std::string, int64_t>> still_held;
        for (const auto& [k, r] : held) still_held.insert(k);
        opened = {};
        opened = Store::open(folder.path());
        ASSERT_TRUE(opened.store) << opened.error;
        std::set<std::pair<std::string, int64_t>> recovered;
        for (const Reservation& r : opened.recovered) recovered.insert({r.job, r.index});
        EXPECT_EQ(recovered, still_held);
        held.clear();
      } else {
        const bool refused = std::isupper(step.op);
        auto& from = refused ? ended : held;
        ASSERT_TRUE(from.count(key)) << "the case ends a reservation it does not have";
        const Reservation r = from[key];
        records::Record record = attempt("emu0", "burned");
        records::Status status;
        switch (std::tolower(step.op)) {
          case 'c':
            status = store.consume(r, record);
            break;
          case 'x':
            status = store.release(r, record);
            break;
          default:
            status = store.spend(r, record);
            break;
        }
        EXPECT_EQ(bool(status), !refused) << status.error;
        if (!refused) {
          ++records;
          ended[key] = r;
          held.erase(key);
        }
      }
      EXPECT_EQ(query(folder.path(), "SELECT count(*) FROM records"),
                (std::vector<std::vector<std::string>>{{std::to_string(records)}}));
    }
  }
}

// What each step's record says of its number: a released chip holds none.
TEST(Reservations, TheRecordCarriesTheNumberOnlyWhereTheChipHoldsIt) {
  StoreFolder folder;
  Store::Opened opened = Store::open(folder.path());
  ASSERT_TRUE(opened.store) << opened.error;
  Store& store = *opened.store;
  std::string error;
  for (const char* end : {"consume", "release", "spend"}) {
    std::optional<Reservation> r = store.reserve("J", "line-1", "emu0", &error);
    ASSERT_TRUE(r) << error;
    records::Record record = attempt("emu0", end);
    record.job = "another";  // the reservation's job wins
    record.serial = "SN-" + std::to_string(r->index);
    records::Status status = end[0] == 'c'   ? store.consume(*r, record)
                             : end[0] == 'r' ? store.release(*r, record)
                                             : store.spend(*r, record);
    ASSERT_TRUE(status) << status.error;
  }
  EXPECT_EQ(
      query(folder.path(),
            "SELECT r.state, r.serial_index, c.job, c.serial, c.serial_index FROM reservations r "
            "JOIN records c ON c.id = r.record_id ORDER BY r.serial_index"),
      (std::vector<std::vector<std::string>>{{"consumed", "0", "J", "SN-0", "0"}, {"spent", "1", "J", "SN-1", "1"}}));
  // The release gave 1 back, so the spend took it again.
  EXPECT_EQ(query(folder.path(), "SELECT outcome, serial, serial_index FROM records ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"consume", "SN-0", "0"}, {"release", "", "NULL"}, {"spend", "SN-1", "1"}}));
}

// Another store on the same file (the window beside vuv-burn) may neither end a reservation it
// did not make nor take it for one left by a crash while its maker lives.
TEST(Reservations, BelongToTheStoreThatMadeThem) {
  StoreFolder folder;
  Store::Opened first = Store::open(folder.path());
  ASSERT_TRUE(first.store) << first.error;
  std::string error;
  std::optional<Reservation> r = first.store->reserve("J", "line-1", "emu0", &error);
  ASSERT_TRUE(r) << error;
  Store::Opened second = Store::open(folder.path());
  ASSERT_TRUE(second.store) << second.error;
  EXPECT_TRUE(second.recovered.empty());
  EXPECT_FALSE(second.store->consume(*r, attempt("emu0", "burned")));
  EXPECT_FALSE(second.store->release(*r));
  std::optional<Reservation> next = second.store->reserve("J", "line-1", "emu1", &error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ(next->index, 1);
  EXPECT_TRUE(first.store->consume(*r, attempt("emu0", "burned")));
}

bool printed(const std::string& output_file, const std::string& word);

// A station that holds a reservation while it burns: the window opening the store meanwhile
// leaves it alone; once the station is gone, the next open reports it.
TEST(Reservations, OfARunningStationAreNotTakenForACrashs) {
  test_support::Deadline bound(std::chrono::seconds(60), "a station holding a reservation");
  StoreFolder folder;
  test_support::ChildProcess station;
  ASSERT_TRUE(station.start(VUV_RECORDS_HELPER, {folder.path(), "J", "line-1", "emu0", "hold"}, folder.path("out"),
                            folder.path("err")));
  while (!printed(folder.path("out"), "reserved")) {
    ASSERT_FALSE(station.wait(0)) << records_test::file_bytes(folder.path("err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Store::Opened beside = Store::open(folder.path());
  ASSERT_TRUE(beside.store) << beside.error;
  EXPECT_TRUE(beside.recovered.empty());
  beside = {};
  station.kill();
  Store::Opened after = Store::open(folder.path());
  ASSERT_TRUE(after.store) << after.error;
  ASSERT_EQ(after.recovered.size(), 1u);
  EXPECT_EQ(std::tie(after.recovered[0].job, after.recovered[0].index, after.recovered[0].station,
                     after.recovered[0].emulator),
            std::make_tuple("J", 0, "line-1", "emu0"));
}

// The lines a helper printed: each acknowledged step in order.
std::vector<std::pair<std::string, int64_t>> steps_of(const std::string& output_file) {
  std::vector<std::pair<std::string, int64_t>> steps;
  std::ifstream in(output_file);
  std::string word;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int64_t index = -1;
    if (fields >> word) {
      fields >> index;
      steps.emplace_back(word, index);
    }
  }
  return steps;
}

bool printed(const std::string& output_file, const std::string& word) {
  for (const auto& step : steps_of(output_file))
    if (step.first == word) return true;
  return false;
}

using Rows = std::vector<std::vector<std::string>>;

// What every store must hold after any history: each index reserved once per job (the key does
// that) and in one run from 0, each consumed one with its own record (a spent one too, unless
// it was spent because it was found open), no record of a number twice, none open.
void expect_consistent(const std::string& path) {
  EXPECT_EQ(query(path, "SELECT count(*) FROM reservations WHERE state = 'open'"), (Rows{{"0"}}));
  EXPECT_EQ(query(path, "SELECT job FROM reservations GROUP BY job HAVING count(*) != max(serial_index) + 1"), Rows{});
  EXPECT_EQ(query(path,
                  "SELECT serial_index FROM reservations r WHERE (state = 'consumed' OR (state = 'spent' AND record_id "
                  "IS NOT NULL)) "
                  "AND NOT EXISTS "
                  "(SELECT 1 FROM records c WHERE c.id = r.record_id AND c.serial_index = r.serial_index "
                  "AND c.job = r.job)"),
            Rows{});
  EXPECT_EQ(query(path,
                  "SELECT job, serial_index FROM records WHERE serial_index IS NOT NULL "
                  "GROUP BY job, serial_index HAVING count(*) > 1"),
            Rows{});
}

// What the helper acknowledged, checked against the file, and the indices it ended for good.
// in_order: steps come after everything already in for_good (one station at a time).
void expect_acknowledged_kept(const std::string& path, const std::vector<std::pair<std::string, int64_t>>& steps,
                              std::set<int64_t>& for_good, bool in_order) {
  std::map<int64_t, std::string> last;
  for (const auto& [word, index] : steps) {
    if (word == "reserved" && in_order) {
      EXPECT_FALSE(for_good.count(index)) << "index " << index << " given again after it was consumed or spent";
    }
    if (word == "consumed" || word == "spent") {
      EXPECT_TRUE(for_good.insert(index).second) << "index " << index << " ended twice";
    }
    if (index >= 0) last[index] = word;
  }
  for (const auto& [index, word] : last) {
    if (word != "consumed" && word != "spent") continue;
    EXPECT_EQ(query(path,
                    "SELECT r.state, c.outcome, c.serial FROM reservations r JOIN records c ON c.id = r.record_id "
                    "WHERE r.serial_index = " +
                        std::to_string(index)),
              (Rows{{word, word == "consumed" ? "burned" : "cut_off", "SN" + std::to_string(index)}}))
        << "acknowledged: " << word << " " << index;
  }
}

// A station killed (SIGKILL, TerminateProcess) at a random moment of its steps, 20 times, each
// time opened again: whatever it was told is kept, the reservation it held is reported and
// spent, and no index is given twice across all the runs.
TEST(Reservations, SurviveAStationKilledAtAnyMoment) {
  test_support::Deadline bound(std::chrono::seconds(100), "20 killed stations");
  StoreFolder folder;
  const std::string path = folder.path();
  std::mt19937 random(std::random_device{}());
  std::set<int64_t> for_good;
  size_t recovered_total = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string output = folder.path("run" + std::to_string(run) + ".out");
    test_support::ChildProcess station;
    ASSERT_TRUE(station.start(VUV_RECORDS_HELPER, {path, "J", "line-1", "emu0"}, output, folder.path("stderr.txt")));
    // Killed once it works on the store, after 0 to 40 ms of steps.
    while (!printed(output, "opened")) {
      ASSERT_FALSE(station.wait(0)) << "the station ended: " << records_test::file_bytes(folder.path("stderr.txt"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    station.kill();

    std::vector<std::pair<std::string, int64_t>> steps = steps_of(output);
    Rows open_before = query(path, "SELECT serial_index FROM reservations WHERE state = 'open' ORDER BY serial_index");
    Store::Opened opened = Store::open(path);
    ASSERT_TRUE(opened.store) << opened.error;
    Rows recovered;
    for (const Reservation& r : opened.recovered) recovered.push_back({std::to_string(r.index)});
    EXPECT_EQ(recovered, open_before);
    EXPECT_LE(recovered.size(), 1u);
    opened = {};
    expect_acknowledged_kept(path, steps, for_good, true);
    for (const auto& row : recovered) for_good.insert(std::stoll(row[0]));
    recovered_total += recovered.size();
    expect_consistent(path);
  }
  // Some kills fell while a reservation was open (about every other one does: the end's
  // commit is synced to the disk), so the recovery was put to the test.
  EXPECT_GT(recovered_total, 0u);
}

// Two stations on one store at once, each its own process: every index goes to one of them.
TEST(Reservations, TwoStationsAtOnceNeverShareAnIndex) {
  test_support::Deadline bound(std::chrono::seconds(100), "two stations");
  StoreFolder folder;
  const std::string path = folder.path();
  test_support::ChildProcess a, b;
  ASSERT_TRUE(
      a.start(VUV_RECORDS_HELPER, {path, "J", "line-1", "emu0", "60"}, folder.path("a.out"), folder.path("a.err")));
  ASSERT_TRUE(
      b.start(VUV_RECORDS_HELPER, {path, "J", "line-2", "emu0", "60"}, folder.path("b.out"), folder.path("b.err")));
  EXPECT_EQ(a.wait(), 0) << records_test::file_bytes(folder.path("a.err"));
  EXPECT_EQ(b.wait(), 0) << records_test::file_bytes(folder.path("b.err"));
  std::set<int64_t> for_good;
  for (const char* out : {"a.out", "b.out"}) {
    std::vector<std::pair<std::string, int64_t>> steps = steps_of(folder.path(out));
    EXPECT_TRUE(printed(folder.path(out), "done"));
    expect_acknowledged_kept(path, steps, for_good, false);
  }
  expect_consistent(path);
  // 40 of each station's 60 attempts keep their index.
  EXPECT_EQ(for_good.size(), 80u);
  EXPECT_EQ(query(path, "SELECT count(*) FROM records"), (Rows{{"120"}}));
}

// A gang: one store, a burn thread per emulator, each reserving and ending its own.
TEST(Reservations, OneStoreServesAGangOfThreads) {
  StoreFolder folder;
  Store::Opened opened = Store::open(folder.path());
  ASSERT_TRUE(opened.store) << opened.error;
  std::vector<std::vector<int64_t>> kept(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> gang;
  for (size_t e = 0; e < kept.size(); ++e)
    gang.emplace_back([&, e] {
      const std::string emulator = "emu" + std::to_string(e);
      for (int n = 0; n < 25 && errors[e].empty(); ++n) {
        std::optional<Reservation> r = opened.store->reserve("J", "line-1", emulator, &errors[e]);
        if (!r) break;
        records::Status status =
            n % 4 == 1 ? opened.store->release(*r) : opened.store->consume(*r, attempt(emulator, "burned"));
        if (!status) errors[e] = status.error;
        if (n % 4 != 1) kept[e].push_back(r->index);
      }
    });
  for (std::thread& t : gang) t.join();
  std::set<int64_t> all;
  for (size_t e = 0; e < kept.size(); ++e) {
    EXPECT_EQ(errors[e], "");
    for (int64_t index : kept[e]) EXPECT_TRUE(all.insert(index).second) << "index " << index << " burned twice";
  }
  EXPECT_EQ(all.size(), 4u * 19u);
  expect_consistent(folder.path());
}

}  // namespace
