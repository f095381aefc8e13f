// Console reporter for the benchmark programs: prints the usual table, keeps every successful
// run's figures by benchmark name, and prints "ratio:" lines in one format once the runs are over.
// A ratio is reference time over measured time, so above 1 the measured one is faster.
// Single-threaded use from the benchmark program's main.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace quorbel::bench {

// "ratio: what: 2.50x (400 ns against 1000 ns; note)", the note left out when empty.
inline void PrintRatioLine(std::string_view what, double measuredNanoseconds,
                           double referenceNanoseconds, std::string_view note = {}) {
  if (measuredNanoseconds <= 0 || referenceNanoseconds <= 0) return;
  std::printf("ratio: %.*s: %.2fx (%.0f ns against %.0f ns%s%.*s)\n", static_cast<int>(what.size()),
              what.data(), referenceNanoseconds / measuredNanoseconds, measuredNanoseconds,
              referenceNanoseconds, note.empty() ? "" : "; ", static_cast<int>(note.size()),
              note.empty() ? "" : note.data());
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // Figures in nanoseconds whatever unit the table shows.
      const double toNanoseconds = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      figures[run.benchmark_name()] = {run.GetAdjustedRealTime() * toNanoseconds,
                                       run.GetAdjustedCPUTime() * toNanoseconds, run.counters};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time per iteration of a run by its full name ("BM_Bus/real_time").
  std::optional<double> RealNanoseconds(const std::string& name) const {
    const Figures* found = find(name);
    return found ? std::optional(found->realNanoseconds) : std::nullopt;
  }

  std::optional<double> CPUNanoseconds(const std::string& name) const {
    const Figures* found = find(name);
    return found ? std::optional(found->cpuNanoseconds) : std::nullopt;
  }

  // A counter's value as the table shows it (rates per second).
  std::optional<double> Counter(const std::string& name, const std::string& counter) const {
    const Figures* found = find(name);
    if (!found) return std::nullopt;
    const auto value = found->counters.find(counter);
    if (value == found->counters.end()) return std::nullopt;
    return value->second.value;
  }

  // The ratio line of two runs' real times, when both ran.
  void PrintRatio(std::string_view what, const std::string& measured, const std::string& reference,
                  std::string_view note = {}) const {
    const auto measuredTime = RealNanoseconds(measured);
    const auto referenceTime = RealNanoseconds(reference);
    if (measuredTime && referenceTime) PrintRatioLine(what, *measuredTime, *referenceTime, note);
  }

 private:
  struct Figures {
    double realNanoseconds;
    double cpuNanoseconds;
    benchmark::UserCounters counters;
  };

  const Figures* find(const std::string& name) const {
    const auto found = figures.find(name);
    return found == figures.end() ? nullptr : &found->second;
  }

  std::map<std::string, Figures> figures;
};

}  // namespace quorbel::bench
