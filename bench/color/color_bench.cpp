// Time of one out-of-gamut Conform on a Hue gamut B lamp: the production search against the
// full 0.001-grid search it must agree with, measured in the same run on the same points.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "internal/color/gamut.h"

namespace {

using quorbel::color::Gamut;
using quorbel::color::XY;

const Gamut kGamutB{"B", {0.675, 0.322}, {0.409, 0.518}, {0.167, 0.04}};

// What drivers meet: sRGB primaries and secondaries just outside the lamp's triangle, and
// points far beyond each corner.
constexpr std::array<XY, 8> kWanted = {{
    {0.64, 0.33},
    {0.30, 0.60},
    {0.15, 0.06},
    {0.2247, 0.3287},
    {0.80, 0.30},
    {0.20, 0.80},
    {0.05, 0.02},
    {0.45, 0.55},
}};

// Seconds per call of the last (the measured) run of each benchmark, for the ratio line.
std::map<std::string, double> secondsPerCall;

template <XY (Gamut::*Search)(const XY&) const>
void conformEach(benchmark::State& state, const std::string& name) {
  std::size_t next = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize((kGamutB.*Search)(kWanted[next]));
    next = (next + 1) % kWanted.size();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  secondsPerCall[name] = elapsed.count() / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_ConformReference(benchmark::State& state) {
  conformEach<&Gamut::ConformReference>(state, "reference");
}
void BM_Conform(benchmark::State& state) { conformEach<&Gamut::Conform>(state, "production"); }

BENCHMARK(BM_ConformReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Conform)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!secondsPerCall.count("reference") || !secondsPerCall.count("production")) return 0;
  const double reference = secondsPerCall["reference"];
  const double production = secondsPerCall["production"];
  std::printf("conform: reference %.1f us, production %.2f us per out-of-gamut colour\n",
              reference * 1e6, production * 1e6);
  std::printf("ratio: conform reference/production = %.0f (goal: at least 100)\n",
              reference / production);
}
