// Time of one out-of-gamut Conform on a Hue gamut B lamp: the production search against the
// full 0.001-grid search it must agree with, measured in the same run on the same points.
#include <benchmark/benchmark.h>

#include <array>

#include "common/ratio_reporter.h"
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

template <XY (Gamut::*Search)(const XY&) const>
void conformEach(benchmark::State& state) {
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((kGamutB.*Search)(kWanted[next]));
    next = (next + 1) % kWanted.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConformReference(benchmark::State& state) { conformEach<&Gamut::ConformReference>(state); }
void BM_Conform(benchmark::State& state) { conformEach<&Gamut::Conform>(state); }

BENCHMARK(BM_ConformReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Conform)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("conform of an out-of-gamut colour, production against the reference search",
                      "BM_Conform", "BM_ConformReference", "goal: at least 100x");
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("color_bench");
}
