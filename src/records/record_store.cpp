/*
 * Keeps burn records and serial-number reservations in an SQLite file that several processes may
 * share. Store::open identifies the file, lays out a new one, and marks as spent the reservations
 * whose owner is gone. After that a number goes through reserve and then one of release, consume
 * or spend, which share end() with add(); each change is one write transaction, so a record and
 * the end of its reservation are stored together. The owner token made for each Store decides
 * which reservations it may end. The store's mutex puts the threads that share its connection in
 * turn.
 */
#include "records/record_store.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>

#include "platform/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace records {

namespace {

// "VUVR" in the file's header: what tells a store from another program's SQLite file.
constexpr int APPLICATION_ID = 0x56555652;
// The layout below; a store of a higher version comes from a newer VUV and is not touched.
constexpr int64_t SCHEMA_VERSION = 1;

// The primary key allows one row per job and index, so a number reserved again reuses its row
// rather than getting a second one. AUTOINCREMENT keeps the id of a deleted record from being
// given again. The index on state serves reserve()'s search for the lowest released number.
const char* const SCHEMA = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time TEXT NOT NULL,
  station TEXT NOT NULL,
  emulator TEXT NOT NULL,
  job TEXT NOT NULL,
  job_checksum TEXT NOT NULL,
  file_sha256 TEXT NOT NULL,
  cksum INTEGER NOT NULL,
  mode TEXT NOT NULL,
  position INTEGER NOT NULL,
  serial TEXT NOT NULL,
  serial_index INTEGER,
  outcome TEXT NOT NULL,
  reason_code TEXT NOT NULL,
  verify_address INTEGER,
  duration_ms INTEGER NOT NULL
);
CREATE TABLE reservations (
  job TEXT NOT NULL,
  serial_index INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'released', 'consumed', 'spent')),
  station TEXT NOT NULL,
  emulator TEXT NOT NULL,
  reserved_at TEXT NOT NULL,
  owner_pid INTEGER NOT NULL,
  owner_token TEXT NOT NULL,
  record_id INTEGER REFERENCES records (id),
  PRIMARY KEY (job, serial_index)
);
CREATE INDEX reservations_by_state ON reservations (job, state, serial_index);
)sql";

// record_of reads these columns by position, so a change of order here must be made there too.
const char* const RECORD_COLUMNS =
    "id, time, station, emulator, job, job_checksum, file_sha256, cksum, mode, position, serial, serial_index, "
    "outcome, reason_code, verify_address, duration_ms";

// One prepared statement; every value from outside goes in through bind.
class Statement {
public:
  // A failed prepare stays in rc_: the binds then do nothing and step() returns that error, so a
  // caller need check only the end of a chain.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes SQLite copy
  // the text at once, so a temporary string may be gone before step() runs.
  Statement& bind(int i, const std::string& text) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // An empty optional is stored as NULL, which keeps "no serial index" apart from index 0.
  template <typename T>
  Statement& bind(int i, const std::optional<T>& value) {
    if (value) return bind(i, int64_t(*value));
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or the error.
  int step() { return rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }
  // Runs a statement that returns no rows.
  bool run() { return step() == SQLITE_DONE; }

  // The column readers are valid only after step() has returned SQLITE_ROW, and until the next
  // step.
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    const unsigned char* bytes = sqlite3_column_text(stmt_, column);
    // The length comes from SQLite and not from a terminating zero, so text with a zero byte
    // inside is read whole; NULL reads as an empty string.
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), size_t(sqlite3_column_bytes(stmt_, column))) : "";
  }

private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// A write transaction that takes the write lock at its start, so that two processes never both
// read the same next index; rolled back unless committed.
class Transaction {
public:
  explicit Transaction(sqlite3* db) : db_(db) {
    begun_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    // Skipped when BEGIN failed or COMMIT succeeded, as there is no transaction left to undo.
    if (begun_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return begun_; }
  bool commit() {
    // A failed COMMIT (a busy database, say) leaves begun_ set, so the destructor still rolls the
    // changes back.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    begun_ = false;
    return true;
  }

private:
  sqlite3* db_;
  bool begun_;
};

// The owners alive in this process: a reservation of this process whose store was closed
// without ending it (a front end that lost its store) is as stale as one of a process gone.
std::mutex live_owners_mutex;
// Filled by Store's constructor and emptied by its destructor, under live_owners_mutex.
std::set<std::string> live_owners;

int64_t this_process() {
#ifdef _WIN32
  return int64_t(GetCurrentProcessId());
#else
  return int64_t(getpid());
#endif
}

bool process_alive(int64_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's, and running
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so its exit
  // code is asked for as well.
  bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
#else
  // Signal 0 sends nothing and only checks that the process exists; EPERM means that it does, but
  // belongs to another user.
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#endif
}

// By the process's id: one whose id a new process has taken meanwhile looks alive, and its
// reservation waits (never given) for a later open.
bool owner_alive(int64_t pid, const std::string& token) {
  // This process is plainly running, so for its own id the token decides. That also settles a
  // reservation left by an earlier process that had the same id: its token is not in the set.
  if (pid != this_process()) return process_alive(pid);
  std::lock_guard lock(live_owners_mutex);
  return live_owners.count(token) != 0;
}

// The counter tells apart two stores of one process, and the random part two processes that had
// the same id one after the other. At its longest the token takes 58 characters (20 + 1 + 16 + 1 +
// 20), which fits the buffer.
std::string new_owner_token() {
  static std::atomic<uint64_t> count{0};
  std::random_device random;
  char token[64];
  std::snprintf(token, sizeof token, "%lld-%08x%08x-%llu", static_cast<long long>(this_process()), random(), random(),
                static_cast<unsigned long long>(++count));
  return token;
}

#ifndef _WIN32
// A new store is this user's alone, as the other files VUV makes; SQLite gives its journal and
// shared-memory files the same mode.
void make_private(const std::string& path) {
  // O_EXCL makes this fail on a file that exists, whose mode is then left alone. Any other failure
  // is passed over here, since sqlite3_open_v2 meets it next. The empty file left behind is a
  // valid empty database, which open() takes for a new store.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}
#endif

// SQLite reads NULL as the integer 0, so the two optional columns are tested for NULL first;
// otherwise a record without a serial index would come back with index 0.
Record record_of(const Statement& row) {
  Record r;
  r.id = row.integer(0);
  r.time = row.text(1);
  r.station = row.text(2);
  r.emulator = row.text(3);
  r.job = row.text(4);
  r.job_checksum = row.text(5);
  r.file_sha256 = row.text(6);
  r.cksum = uint16_t(row.integer(7));
  r.mode = row.text(8);
  r.position = int(row.integer(9));
  r.serial = row.text(10);
  if (!row.null(11)) r.serial_index = row.integer(11);
  r.outcome = row.text(12);
  r.reason_code = row.text(13);
  if (!row.null(14)) r.verify_address = uint32_t(row.integer(14));
  r.duration_ms = row.integer(15);
  return r;
}

}  // namespace

// Every part has a fixed width with leading zeros (45 ms is written .045), so sorting these texts
// also sorts them by time.
std::string utc_now() {
  using namespace std::chrono;
  auto now = floor<milliseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()), int(time.subseconds().count()));
  return text;
}

// Gives back either a store or an error: opened.store is set only at the very end, so a refusal on
// the way carries none. The order of the steps matters, since the file is identified before
// anything is written into it and recovery runs only once the journal settings hold.
Store::Opened Store::open(const std::string& path, std::chrono::milliseconds busy_wait) {
  Opened opened;
  auto refuse = [&](const std::string& why) {
    opened.error = path + ": " + why;
    return std::move(opened);
  };
#ifndef _WIN32
  // Must come before SQLite opens the file, because SQLite would create a missing one with its own
  // default mode.
  make_private(path);
#endif
  // SQLite (as Debian builds it) reads a name that starts with "file:" as a URI whose query
  // could make the store a memory one or read-only; an absolute path never starts so.
  const std::string absolute = platform::absolute_path(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(absolute.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite usually hands out a handle even when opening fails, and it has to be closed; closing
    // a null one does nothing.
    sqlite3_close_v2(db);
    return refuse("cannot open the record store: " + why);
  }
  // From here the Store owns db, so each early return closes it. The statements and transactions
  // below are declared later and so are destroyed first, while the connection is still open.
  std::unique_ptr<Store> store(new Store(db, path));
  sqlite3_busy_timeout(db, int(busy_wait.count()));
  sqlite3_extended_result_codes(db, 1);

  // What the file is, read before anything could be written to it.
  auto identify = [&](int64_t* application_id, int64_t* tables) {
    // sqlite3_open_v2 does not read the file yet. This first query does, and it is where a file
    // that is no database shows itself.
    Statement id(db, "PRAGMA application_id");
    if (id.step() != SQLITE_ROW) return false;
    *application_id = id.integer(0);
    Statement count(db, "SELECT count(*) FROM sqlite_schema");
    if (count.step() != SQLITE_ROW) return false;
    *tables = count.integer(0);
    return true;
  };
  // Returns an empty string when the file may be used. Id 0 with no tables is a new file; id 0
  // with one table belongs to another program. A missing schema_version table makes the prepare
  // fail, and an empty one gives a row holding NULL; both are refused.
  auto check = [&](int64_t application_id, int64_t tables) -> std::string {
    if (application_id != APPLICATION_ID)
      return tables == 0 && application_id == 0 ? ""
                                                : "not a VUV record store (another program's database): not opened";
    Statement version(db, "SELECT max(version) FROM schema_version");
    if (version.step() != SQLITE_ROW || version.null(0))
      return "not a VUV record store (no schema version): not opened";
    if (version.integer(0) > SCHEMA_VERSION)
      return "made by a newer VUV (record store version " + std::to_string(version.integer(0)) + ", this one reads " +
             std::to_string(SCHEMA_VERSION) + "): not opened";
    return "";
  };
  int64_t application_id = 0, tables = 0;
  if (!identify(&application_id, &tables)) {
    // Extended result codes are on, so the low byte is the primary code: SQLITE_BUSY_SNAPSHOT,
    // 517, gives 517 & 0xff = 5, which is SQLITE_BUSY.
    int code = sqlite3_errcode(db) & 0xff;
    if (code == SQLITE_NOTADB) return refuse("not a VUV record store (not a database file): not opened");
    return refuse(store->fault("cannot read the record store"));
  }
  if (std::string refused = check(application_id, tables); !refused.empty()) return refuse(refused);
  // SQLite falls back to read-only access when a file cannot be opened for writing and still
  // reports success, so this has to be asked for.
  if (sqlite3_db_readonly(db, "main") == 1) return refuse("cannot write the record store (the file is read-only)");

  if (tables == 0) {
    // A new store; another process may be making it at the same moment.
    Transaction made(db);
    if (!made.begun()) return refuse(store->fault("cannot make the record store"));
    // Looks again now that the write lock is held. If another process made the store since the
    // first look, tables is no longer 0, the layout is skipped and the commit has nothing to
    // write.
    if (!identify(&application_id, &tables)) return refuse(store->fault("cannot make the record store"));
    if (std::string refused = check(application_id, tables); !refused.empty()) return refuse(refused);
    if (tables == 0) {
      // The tables, the application id and the version row are committed together, so another
      // process sees either an empty file or a complete store.
      std::string schema = std::string(SCHEMA) + "PRAGMA application_id = " + std::to_string(APPLICATION_ID) + ";";
      if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
          !Statement(db, "INSERT INTO schema_version (version) VALUES (?1)").bind(1, SCHEMA_VERSION).run())
        return refuse(store->fault("cannot make the record store"));
    }
    if (!made.commit()) return refuse(store->fault("cannot make the record store"));
  }

  // The log is kept beside the file (WAL) and every commit is synced before it returns: a
  // step acknowledged is on the disk.
  {
    Statement wal(db, "PRAGMA journal_mode = WAL");
    if (wal.step() != SQLITE_ROW) return refuse(store->fault("cannot open the record store's log"));
    // When SQLite cannot switch to WAL it reports no error but answers with the mode still in
    // force, so the text itself must be compared.
    if (wal.text(0) != "wal")
      return refuse("cannot keep the record store's write-ahead log here (mode " + wal.text(0) + ")");
  }
  // Both settings belong to the connection and not to the file, so each open makes them again.
  // foreign_keys has no effect inside a transaction, so it must be set before the recovery begins.
  if (sqlite3_exec(db, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
    return refuse(store->fault("cannot open the record store"));

  // Reservations left open by a process that ended during its burn: the chip may hold the
  // number, so it is spent, and the front end says so.
  Transaction recovery(db);
  if (!recovery.begun()) return refuse(store->fault("cannot open the record store"));
  // The rows are collected first and updated after the SELECT is done, because SQLite leaves
  // undefined whether a running query sees changes made on its own connection. The write lock held
  // since BEGIN keeps other processes from ending one of these reservations in between.
  Statement open_ones(
      db,
      "SELECT job, serial_index, station, emulator, reserved_at, owner_pid, owner_token FROM reservations "
      "WHERE state = 'open' ORDER BY job, serial_index");
  for (int step; (step = open_ones.step()) != SQLITE_DONE;) {
    if (step != SQLITE_ROW) return refuse(store->fault("cannot read the record store's reservations"));
    if (owner_alive(open_ones.integer(5), open_ones.text(6))) continue;
    opened.recovered.push_back(
        {open_ones.text(0), open_ones.integer(1), open_ones.text(2), open_ones.text(3), open_ones.text(4)});
  }
  for (const Reservation& r : opened.recovered)
    if (!Statement(db,
                   "UPDATE reservations SET state = 'spent' WHERE job = ?1 AND serial_index = ?2 AND state = 'open'")
             .bind(1, r.job)
             .bind(2, r.index)
             .run())
      return refuse(store->fault("cannot mark the reservations left open"));
  if (!recovery.commit()) return refuse(store->fault("cannot mark the reservations left open"));
  opened.store = std::move(store);
  return opened;
}

Store::Store(sqlite3* db, std::string path) : db_(db), path_(std::move(path)), owner_(new_owner_token()) {
  std::lock_guard lock(live_owners_mutex);
  live_owners.insert(owner_);
}

Store::~Store() {
  {
    std::lock_guard lock(live_owners_mutex);
    // Once the token is gone, a later open in this process takes the reservations this store left
    // open for abandoned and marks them spent.
    live_owners.erase(owner_);
  }
  sqlite3_close_v2(db_);
}

// Describes the last failed call on this connection, so it must run before any other SQLite call
// there, the ROLLBACK of a Transaction going out of scope included.
std::string Store::fault(const char* what) const {
  int code = sqlite3_errcode(db_) & 0xff;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
    return std::string(what) + ": another program holds it (" + sqlite3_errmsg(db_) + ")";
  return std::string(what) + ": " + sqlite3_errmsg(db_);
}

// Gives the lowest released number of the job, or else one past the highest ever reserved. With 0
// consumed, 1 released and 2 open it gives 1; with no released one it would give 3. The write lock
// is held from the search to the commit, so no other process can choose the same number.
std::optional<Reservation> Store::reserve(const std::string& job, const std::string& station,
                                          const std::string& emulator, std::string* error) {
  std::lock_guard lock(mutex_);
  auto fail = [&](const char* what) {
    if (error) *error = path_ + ": " + fault(what);
    return std::nullopt;
  };
  Transaction step(db_);
  if (!step.begun()) return fail("cannot reserve a serial number");
  Statement released(db_, "SELECT min(serial_index) FROM reservations WHERE job = ?1 AND state = 'released'");
  if (released.bind(1, job).step() != SQLITE_ROW) return fail("cannot reserve a serial number");
  Reservation r{job, 0, station, emulator, utc_now()};
  // min() over no rows still returns one row, holding NULL, so NULL and not a missing row means
  // that nothing was released.
  bool reuse = !released.null(0);
  if (reuse) {
    r.index = released.integer(0);
  } else {
    // For a job without reservations max() is NULL, NULL + 1 stays NULL, and coalesce turns it
    // into the first index, 0.
    Statement next(db_, "SELECT coalesce(max(serial_index) + 1, 0) FROM reservations WHERE job = ?1");
    if (next.bind(1, job).step() != SQLITE_ROW) return fail("cannot reserve a serial number");
    r.index = next.integer(0);
  }
  // Both statements number their parameters alike, so the binds below serve either. Reuse also
  // clears record_id, as the row now stands for a new attempt; the record of the earlier one stays
  // in its table.
  Statement write(db_, reuse ? "UPDATE reservations SET state = 'open', station = ?3, emulator = ?4, reserved_at = ?5, "
                               "owner_pid = ?6, owner_token = ?7, record_id = NULL WHERE job = ?1 AND serial_index = ?2"
                             : "INSERT INTO reservations (job, serial_index, state, station, emulator, reserved_at, "
                               "owner_pid, owner_token) VALUES (?1, ?2, 'open', ?3, ?4, ?5, ?6, ?7)");
  write.bind(1, job).bind(2, r.index).bind(3, station).bind(4, emulator).bind(5, r.reserved_at);
  if (!write.bind(6, this_process()).bind(7, owner_).run() || !step.commit())
    return fail("cannot reserve a serial number");
  return r;
}

namespace {

// Why a reservation cannot be ended here: its state now, or that it was never made.
std::string not_open(sqlite3* db, const Reservation& r) {
  Statement state(db, "SELECT state FROM reservations WHERE job = ?1 AND serial_index = ?2");
  std::string where = "serial index " + std::to_string(r.index) + " of job \"" + r.job + "\"";
  if (state.bind(1, r.job).bind(2, r.index).step() != SQLITE_ROW) return where + " was never reserved";
  // end() matches on state and owner token together, so a row that is still open here failed on
  // the token: another store holds it.
  std::string now = state.text(0);
  return where + (now == "open" ? " is held by another program" : " is no longer open (" + now + ")");
}

}  // namespace

// The number goes back to be given again, so the record must not claim it: its serial and index
// are cleared. The record is optional here, unlike in consume() and spend().
Status Store::release(const Reservation& reservation, std::optional<Record> record) {
  if (record) {
    record->serial.clear();
    record->serial_index.reset();
  }
  return end(&reservation, "released", record ? &*record : nullptr);
}

Status Store::consume(const Reservation& reservation, Record record) { return end(&reservation, "consumed", &record); }

Status Store::spend(const Reservation& reservation, Record record) { return end(&reservation, "spent", &record); }

Status Store::add(Record record) { return end(nullptr, nullptr, &record); }

// One step: the record (when there is one) and the reservation's end, together or not at all.
Status Store::end(const Reservation* reservation, const char* new_state, Record* r) {
  std::lock_guard lock(mutex_);
  auto fail = [&] {
    return Status{path_ + ": " + fault(r ? "cannot write the record" : "cannot release the serial number")};
  };
  // A consumed or spent record takes job and index from the reservation, whatever the caller
  // filled in, so the two tables agree. The null test on reservation comes first because add()
  // passes a null new_state, from which no string may be made.
  if (r && reservation && std::string(new_state) != "released") {
    r->job = reservation->job;
    r->serial_index = reservation->index;
  }
  if (r && r->time.empty()) r->time = utc_now();
  Transaction step(db_);
  if (!step.begun()) return fail();
  std::optional<int64_t> record_id;
  if (r) {
    Statement insert(
        db_,
        "INSERT INTO records (time, station, emulator, job, job_checksum, file_sha256, cksum, mode, position, "
        "serial, serial_index, outcome, reason_code, verify_address, duration_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    insert.bind(1, r->time).bind(2, r->station).bind(3, r->emulator).bind(4, r->job).bind(5, r->job_checksum);
    insert.bind(6, r->file_sha256).bind(7, int64_t(r->cksum)).bind(8, r->mode).bind(9, int64_t(r->position));
    insert.bind(10, r->serial).bind(11, r->serial_index).bind(12, r->outcome).bind(13, r->reason_code);
    if (!insert.bind(14, r->verify_address).bind(15, r->duration_ms).run()) return fail();
    // The row id belongs to this connection, and mutex_ is held, so it is the id of the insert
    // just above.
    record_id = r->id = sqlite3_last_insert_rowid(db_);
  }
  if (reservation) {
    Statement update(db_,
                     "UPDATE reservations SET state = ?4, record_id = ?5 WHERE job = ?1 AND serial_index = ?2 "
                     "AND state = 'open' AND owner_token = ?3");
    update.bind(1, reservation->job).bind(2, reservation->index).bind(3, owner_).bind(4, std::string(new_state));
    if (!update.bind(5, record_id).run()) return fail();
    // The primary key lets at most one row match, so anything but 1 means the reservation is not
    // open or not this store's. Returning here without a commit also takes back the record
    // inserted above.
    if (sqlite3_changes(db_) != 1) return {path_ + ": " + not_open(db_, *reservation)};
  }
  if (!step.commit()) return fail();
  return {};
}

// Visits the records in the order of their ids. mutex_ is held for the whole walk, so other
// threads using this store wait until it ends. A visitor that returns false stops the walk, which
// still counts as a success.
bool Store::each_record(const std::function<bool(const Record&)>& visit, std::string* error) const {
  std::lock_guard lock(mutex_);
  std::string sql = std::string("SELECT ") + RECORD_COLUMNS + " FROM records ORDER BY id";
  Statement rows(db_, sql.c_str());
  for (int step; (step = rows.step()) != SQLITE_DONE;) {
    if (step != SQLITE_ROW) {
      if (error) *error = path_ + ": " + fault("cannot read the records");
      return false;
    }
    if (!visit(record_of(rows))) break;
  }
  return true;
}

std::vector<Counters> Store::counters(By by, const std::optional<std::string>& job) const {
  std::lock_guard lock(mutex_);
  // With no job given ?1 stays unbound, which SQLite reads as NULL, so the first half of the WHERE
  // is true for each row and all jobs are counted.
  const char* sql = by == By::emulator
                        ? "SELECT '', station, emulator, outcome, reason_code, count(*) FROM records "
                          "WHERE ?1 IS NULL OR job = ?1 GROUP BY station, emulator, outcome, reason_code "
                          "ORDER BY station, emulator"
                        : "SELECT job, '', '', outcome, reason_code, count(*) FROM records "
                          "WHERE ?1 IS NULL OR job = ?1 GROUP BY job, outcome, reason_code ORDER BY job";
  Statement rows(db_, sql);
  if (job) rows.bind(1, *job);
  std::vector<Counters> all;
  for (int step; (step = rows.step()) == SQLITE_ROW;) {
    std::string key_job = rows.text(0), station = rows.text(1), emulator = rows.text(2);
    // Rows of one key come one after another thanks to ORDER BY, so comparing with the last entry
    // is enough to group them. For one emulator, 5 burned and 2 failed with one reason give a
    // single entry with 7 attempts, 5 burned and 2 under that reason.
    if (all.empty() || all.back().job != key_job || all.back().station != station || all.back().emulator != emulator)
      all.push_back({key_job, station, emulator});
    Counters& c = all.back();
    int64_t n = rows.integer(5);
    c.attempts += n;
    std::string outcome = rows.text(3), reason = rows.text(4);
    if (outcome == "burned")
      c.burned += n;
    else
      c.failed[reason.empty() ? outcome : reason] += n;
  }
  return all;
}

}  // namespace records
