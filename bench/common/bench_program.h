// What every benchmark program shares: how long it runs, and whether what it reports is a
// measurement.
//
// Length: the full run of ./dev bench, or with --short one cut down to what shows that the program
// still measures (the tests run every program so). Verdict: each figure goes out as a "ratio:"
// line through PrintRatio or PrintRatioLine. A ratio of a figure that is not finite and above zero,
// a program's own MeasuredNothing (no requests, no datagrams, no patches), or no ratio line at all
// make ExitStatus fail: a benchmark that measured nothing is a failure, not a figure.
//
// Single-threaded: call from the program's main thread.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorbel::bench {

enum class Length { Full, Short };

// Takes "--short" out of the arguments and says which length they ask for; the other arguments
// stay, in order, for Google Benchmark.
inline Length TakeLength(int& argc, char** argv) {
  Length length = Length::Full;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--short") {
      length = Length::Short;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return length;
}

// A figure: finite and above zero.
inline bool IsFigure(double value) { return std::isfinite(value) && value > 0; }

namespace internal {

struct Verdict {
  int ratios = 0;
  std::vector<std::string> nothing;
};

inline Verdict& verdict() {
  static Verdict current;
  return current;
}

inline std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace internal

// What the program found it did not measure ("the gateway got no puts"); fails the run.
inline void MeasuredNothing(const std::string& what) {
  std::printf("measured nothing: %s\n", what.c_str());
  internal::verdict().nothing.push_back(what);
}

// "ratio: what: 2.50x (details)", for a ratio the program works out itself.
inline void PrintRatio(std::string_view what, double ratio, std::string_view details) {
  if (!IsFigure(ratio)) {
    MeasuredNothing(std::string(what) + ": a ratio of " + internal::number(ratio) + " (" +
                    std::string(details) + ")");
    return;
  }
  std::printf("ratio: %.*s: %.2fx (%.*s)\n", static_cast<int>(what.size()), what.data(), ratio,
              static_cast<int>(details.size()), details.data());
  internal::verdict().ratios++;
}

// "ratio: what: 2.50x (400 ns against 1000 ns; note)", the note left out when empty. A ratio is
// reference time over measured time, so above 1 the measured one is faster.
inline void PrintRatioLine(std::string_view what, double measuredNanoseconds,
                           double referenceNanoseconds, std::string_view note = {}) {
  if (!IsFigure(measuredNanoseconds) || !IsFigure(referenceNanoseconds)) {
    MeasuredNothing(std::string(what) + ": " + internal::number(measuredNanoseconds) +
                    " ns against " + internal::number(referenceNanoseconds) + " ns");
    return;
  }
  std::printf("ratio: %.*s: %.2fx (%.0f ns against %.0f ns%s%.*s)\n", static_cast<int>(what.size()),
              what.data(), referenceNanoseconds / measuredNanoseconds, measuredNanoseconds,
              referenceNanoseconds, note.empty() ? "" : "; ", static_cast<int>(note.size()),
              note.empty() ? "" : note.data());
  internal::verdict().ratios++;
}

// The program's exit status: 0 when it printed a ratio and measured nothing empty, else 1.
inline int ExitStatus(std::string_view program) {
  const internal::Verdict& verdict = internal::verdict();
  if (verdict.ratios > 0 && verdict.nothing.empty()) return 0;
  std::printf("%.*s: failed: ", static_cast<int>(program.size()), program.data());
  if (verdict.ratios == 0) {
    std::printf("no ratio measured\n");
  } else {
    std::printf("%zu figure(s) measured nothing\n", verdict.nothing.size());
  }
  return 1;
}

// The exit status of a program that cannot run here ("no test database"): 77, which the tests
// take for a skip, or 1 under CI=true, where every benchmark must run.
inline int Skipped(std::string_view program, std::string_view reason) {
  std::printf("%.*s: skipped: %.*s\n", static_cast<int>(program.size()), program.data(),
              static_cast<int>(reason.size()), reason.data());
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true" ? 1 : 77;
}

}  // namespace quorbel::bench
