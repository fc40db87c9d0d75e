#pragma once
// The record store of a station: one record per burn attempt and the serial reservations of
// each job, in one SQLite file (WAL, every commit synced before it returns, so a record or a
// reservation acknowledged survives a kill or a power cut at any later moment).
//
// A serial index is reserved (committed) before a chip's first burn command, its commit point,
// then ends exactly one way: released (the burn failed before that: the index is the next one
// given), consumed with its record (burned and verified) or spent with its record (failed after
// it, the chip partly written: never given again). Several processes may share one
// file (vuv-burn and the window, or two vuv-burn): each step is one transaction that takes the
// write lock first, so no index is given twice. A reservation left open by a process that
// ended during its burn is reported at the next open and spent.
//
// The store deals in indices (0, 1, 2, ...); the job's serialization turns an index into the
// number burned, whose text the record carries. One Store may serve several threads (a gang's
// burns): each step holds the store for its transaction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace records {

// One burn attempt, as exported (docs/cli.md, "Records").
struct Record {
  int64_t id = 0;    // given by the store, in the order the records were added
  std::string time;  // its start, UTC ISO 8601 ("2027-01-04T23:30:12.345Z"); the store's now when empty
  std::string station;
  std::string emulator;
  std::string job;  // the job's name; "" for a burn outside a job
  std::string job_checksum;
  std::string file_sha256;  // 64 lower-case hex digits
  uint16_t cksum = 0;       // the download checksum (the window's "CKSUM")
  std::string mode;         // "8K", "4K", "2K" or "1K"
  int position = 0;
  std::string serial;  // the number as burned; "" without one
  std::optional<int64_t> serial_index;
  std::string outcome;                     // vuv-burn's result: "burned", "verify_failed", "cut_off", ...
  std::string reason_code;                 // the stable reason code; "" when burned
  std::optional<uint32_t> verify_address;  // the word that failed verification
  int64_t duration_ms = 0;
};

struct Reservation {
  std::string job;
  int64_t index = 0;
  std::string station;
  std::string emulator;
  std::string reserved_at;  // UTC ISO 8601
};

// The counts of one emulator or one job, computed from its records.
struct Counters {
  std::string job;       // by job only
  std::string station;   // by emulator only
  std::string emulator;  // by emulator only
  int64_t attempts = 0;
  int64_t burned = 0;
  std::map<std::string, int64_t> failed;  // by reason code (the outcome where a record has none)
  double yield() const { return attempts == 0 ? 0.0 : double(burned) / double(attempts); }
};

enum class By { emulator, job };

// What a step did: ok, or one plain line saying why not (nothing was written then).
struct Status {
  std::string error;
  explicit operator bool() const { return error.empty(); }
};

class Store {
public:
  struct Opened {
    std::unique_ptr<Store> store;        // null when refused
    std::string error;                   // the line naming the file and why it was refused
    std::vector<Reservation> recovered;  // reservations found open of a process that ended; now spent
  };

  // Opens the store at path (UTF-8), making a new one where no file is. A file that is not a
  // record store, or one made by a newer VUV, is refused and left as it was. Each step waits up
  // to busy_wait for another program's step to end, then fails saying the store is held.
  static Opened open(const std::string& path, std::chrono::milliseconds busy_wait = std::chrono::seconds(10));
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The lowest released index of job, else one past the highest ever reserved; committed
  // before it returns. Nothing on an error (the line in *error).
  std::optional<Reservation> reserve(const std::string& job, const std::string& station, const std::string& emulator,
                                     std::string* error);
  // Each needs the reservation still open and this store's. The attempt's record is written in
  // the same step: for a release without the number (the chip holds none, the next one gets
  // it), else with the reservation's job and index.
  Status release(const Reservation& reservation, std::optional<Record> record = std::nullopt);
  Status consume(const Reservation& reservation, Record record);
  Status spend(const Reservation& reservation, Record record);
  // An attempt that reserved no serial number (a burn refused before it, or one outside a job).
  Status add(Record record);

  // Every record in the order added; the visitor returns false to stop and must not call the
  // store. False with *error on a read fault.
  bool each_record(const std::function<bool(const Record&)>& visit, std::string* error) const;
  // By emulator: one entry per station and emulator, of job's records or of all with none.
  // By job: one entry per job. Empty on a read fault.
  std::vector<Counters> counters(By by, const std::optional<std::string>& job = std::nullopt) const;

  const std::string& path() const { return path_; }

private:
  Store(sqlite3* db, std::string path);
  Status end(const Reservation* reservation, const char* new_state, Record* record);
  std::string fault(const char* what) const;

  mutable std::mutex mutex_;  // one step at a time on the connection
  sqlite3* db_;
  std::string path_;
  std::string owner_;  // this store's token in the reservations it holds
};

// Now, UTC, as records keep it.
std::string utc_now();

}  // namespace records
