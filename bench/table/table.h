#pragma once
// Every benchmark program prints, beside its own report, one machine-readable row per figure;
// scripts/bench.sh gathers the rows of all programs into one table.

#include <map>
#include <string>

namespace bench {

// Prints "BENCH|figure|value|floor|ratio|goal|met/MISSED/-". met < 0: no goal.
void row(const std::string& figure, const std::string& value, const std::string& floor, double ratio,
         const std::string& goal, int met);

// printf into a string.
std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct Result {
  double bytes_per_second = 0;
  std::map<std::string, double> counters;
};

// Runs the registered Google Benchmark functions (with the console report as usual) and
// returns each one's figures by name.
std::map<std::string, Result> run_registered(int argc, char** argv);

}  // namespace bench
