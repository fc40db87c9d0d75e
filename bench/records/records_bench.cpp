// What the record store adds to each chip of a job: one reservation of its serial index and its
// end with the attempt's record, two synced commits. The floor is the disk's own cost of the
// same two syncs (a small write and fdatasync, twice) in the same folder; a burn with records
// costs the burn plus this cycle.
//   bench_records [google benchmark options]   (the store goes in $TMPDIR, else /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "records/record_store.h"
#include "table.h"

namespace {

std::filesystem::path folder() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vuv-records-bench-XXXXXX").string();
    return std::filesystem::path(mkdtemp(pattern.data()) ? pattern : "");
  }();
  return dir;
}

void BM_SyncedWritesFloor(benchmark::State& state) {
  const std::string path = (folder() / "floor").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) state.SkipWithError("cannot make the floor's file");
  const std::string page(4096, 'r');
  for (auto _ : state) {
    for (int sync = 0; sync < 2; ++sync)
      if (::pwrite(fd, page.data(), page.size(), 0) != ssize_t(page.size()) || ::fdatasync(fd) != 0)
        state.SkipWithError("write failed");
  }
  ::close(fd);
  state.counters["cycles/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncedWritesFloor)->UseRealTime();

void BM_ReserveAndConsume(benchmark::State& state) {
  const std::string path = (folder() / "records.db").string();
  records::Store::Opened opened = records::Store::open(path);
  if (!opened.store) {
    state.SkipWithError(opened.error.c_str());
    return;
  }
  records::Record record;
  record.station = "line-1";
  record.emulator = "emu0";
  record.job_checksum = "5d41402abc4b2a76";
  record.file_sha256 = std::string(64, '0');
  record.cksum = 0xe457;
  record.mode = "8K";
  record.outcome = "burned";
  record.duration_ms = 904;
  std::string error;
  for (auto _ : state) {
    std::optional<records::Reservation> r = opened.store->reserve("bench", "line-1", "emu0", &error);
    if (!r) {
      state.SkipWithError(error.c_str());
      break;
    }
    record.serial = std::to_string(r->index);
    if (records::Status done = opened.store->consume(*r, record); !done) {
      state.SkipWithError(done.error.c_str());
      break;
    }
  }
  state.counters["cycles/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReserveAndConsume)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto results = bench::run_registered(argc, argv);
  std::error_code ignored;
  std::filesystem::remove_all(folder(), ignored);
  const double cycle = results["BM_ReserveAndConsume"].counters["cycles/s"];
  const double floor = results["BM_SyncedWritesFloor"].counters["cycles/s"];
  if (cycle <= 0 || floor <= 0) return 1;
  bench::row("record store: reserve and consume with the record, per chip", bench::text("%.2f ms", 1e3 / cycle),
             bench::text("2 synced writes %.2f ms", 1e3 / floor), floor / cycle, "-", -1);
  return 0;
}
