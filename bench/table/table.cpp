/*
 * Runs the registered benchmarks through a console reporter that also copies each run's counters
 * into a map, and prints figures as pipe-separated rows on stdout.
 */
#include "table.h"

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

namespace bench {
namespace {
// Keeps what the console shows and hands every run's figures back.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
  explicit CapturingReporter(std::map<std::string, Result>& results) : results_(results) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The bare function name leaves out suffixes such as /real_time, so callers look up the
      // plain name; a later run of the same function overwrites the earlier figures.
      Result& result = results_[run.run_name.function_name];
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) result.bytes_per_second = bytes->second;
      for (const auto& [name, counter] : run.counters) result.counters[name] = counter;
    }
  }

private:
  std::map<std::string, Result>& results_;
};
}  // namespace

void row(const std::string& figure, const std::string& value, const std::string& floor, double ratio,
         const std::string& goal, int met) {
  // The negative test comes first, since -1 is nonzero and would otherwise print as met.
  std::printf("BENCH|%s|%s|%s|%.3g|%s|%s\n", figure.c_str(), value.c_str(), floor.c_str(), ratio, goal.c_str(),
              met < 0 ? "-" : met ? "met" : "MISSED");
  std::fflush(stdout);
}

std::string text(const char* format, ...) {
  // Longer results are cut to 255 characters plus the terminator.
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::map<std::string, Result> run_registered(int argc, char** argv) {
  std::map<std::string, Result> results;
  benchmark::Initialize(&argc, argv);
  CapturingReporter reporter(results);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return results;
}

}  // namespace bench
