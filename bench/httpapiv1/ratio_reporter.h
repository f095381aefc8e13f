// Console reporter that also prints "ratio:" lines between benchmarks of the same run.
// Single-threaded use from the benchmark program's main.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quorbel::httpapiv1 {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "ratio: what: reference / measured" when both ran.
  void PrintRatio(const std::string& what, const std::string& measured,
                  const std::string& reference) const {
    auto found = nanoseconds.find(measured);
    auto base = nanoseconds.find(reference);
    if (found == nanoseconds.end() || base == nanoseconds.end() || found->second <= 0) return;
    std::printf("ratio: %s: %.2fx (%.0f ns against %.0f ns)\n", what.c_str(),
                base->second / found->second, found->second, base->second);
  }

 private:
  std::map<std::string, double> nanoseconds;
};

}  // namespace quorbel::httpapiv1
