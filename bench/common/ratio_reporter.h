// Console reporter for the Google Benchmark programs: prints the usual table, keeps every
// successful run's figures by benchmark name, and prints "ratio:" lines in one format once the
// runs are over. A run that failed, ran no iterations, or counted a rate of zero measured nothing
// (see bench_program.h), and so does a ratio of runs that did not both run.
// Single-threaded use from the benchmark program's main.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/bench_program.h"

namespace quorbel::bench {

// Google Benchmark's Initialize, after TakeLength: a short run gives each benchmark 10 ms instead
// of half a second (one with a fixed number of iterations keeps it). Nothing, after saying so, on
// an argument neither knows.
inline std::optional<Length> InitializeBenchmarks(int& argc, char** argv) {
  const Length length = TakeLength(argc, argv);
  std::string shortTime = "--benchmark_min_time=0.01";
  std::vector<char*> arguments(argv, argv + argc);
  // Before the caller's own arguments, so that a --benchmark_min_time among them wins.
  if (length == Length::Short) arguments.insert(arguments.begin() + 1, shortTime.data());
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return std::nullopt;
  return length;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        MeasuredNothing(run.benchmark_name() + ": " + run.error_message);
        continue;
      }
      if (run.iterations == 0) {
        MeasuredNothing(run.benchmark_name() + ": no iterations");
        continue;
      }
      for (const auto& [counter, value] : run.counters) {
        if ((value.flags & benchmark::Counter::kIsRate) && !IsFigure(value.value))
          MeasuredNothing(run.benchmark_name() + ": " + counter + " is not above zero");
      }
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

  // The ratio line of two runs' real times; measured nothing when one did not run.
  void PrintRatio(std::string_view what, const std::string& measured, const std::string& reference,
                  std::string_view note = {}) const {
    PrintRatioLine(what, RealNanoseconds(measured).value_or(0),
                   RealNanoseconds(reference).value_or(0), note);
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
