// Applying device patches to a UI snapshot while a reader holds an older version: the published
// snapshot (changed in place while unheld, maps copied once when a reader takes a version)
// against the whole-map copy per patch, for homes of 100, 1000 and 2000 devices. One iteration
// is one patch, as the effect enforcer's gradients send them. Prints "ratio:" lines after the
// table.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/ratio_reporter.h"
#include "services/uistate/data.h"
#include "services/uistate/patch.h"

namespace quorbel::uistate {
namespace {

constexpr int kHomeSizes[] = {100, 1000, 2000};

std::string deviceID(int index) {
  return fmt::format("hue:192.168.1.20:{:08x}-1c2d-4e5f-8a9b-0c1d2e3f4a5b", index);
}

// A device as a hub reports it: hardware state, metadata, a room and a name.
std::vector<Patch> reportsOf(int index) {
  const std::string id = deviceID(index);
  events::HardwareState state;
  state.ID = id;
  state.InternalName = fmt::format("Hue color lamp {}", index);
  state.Buttons = std::vector<std::string>{};
  state.State.Power = true;
  state.State.Color = color::Color{.K = 2700};
  events::HardwareMetadata metadata;
  metadata.ID = id;
  metadata.Icon = "sultanbulb";
  metadata.SerialNumber = fmt::format("SN{:06}", index);
  metadata.FirmwareVersion = "1.108.7";
  std::vector<Patch> patches;
  patches.emplace_back(DevicePatch{.ID = id, .HWState = state});
  patches.emplace_back(DevicePatch{.ID = id, .HWMetadata = metadata});
  patches.emplace_back(
      DevicePatch{.ID = id, .AddAlias = fmt::format("quorbel:room:{}", index % 12)});
  return patches;
}

Snapshot homeOf(int devices) {
  Snapshot snapshot;
  for (int index = 0; index < devices; ++index) snapshot.Apply(reportsOf(index));
  return snapshot;
}

// One gradient step: every device gets a new desired state and colour.
std::vector<Patch> gradientStep(int devices) {
  std::vector<Patch> patches;
  for (int index = 0; index < devices; ++index) {
    device::State desired;
    desired.Power = true;
    desired.Intensity = 0.8;
    desired.Color = color::Color{.HS = color::HueSat{360.0 * index / devices, 1}};
    patches.emplace_back(DevicePatch{.ID = deviceID(index),
                                     .DesiredState = desired,
                                     .DesiredColorRGB = desired.Color->ToRGB()->RGB});
  }
  return patches;
}

// A reader takes a new version every `readEvery` patches (0: it keeps the first for good).
void published(benchmark::State& state, int devices, int readEvery) {
  Snapshot snapshot = homeOf(devices);
  const std::vector<Patch> patches = gradientStep(devices);
  std::shared_ptr<const Data> held = snapshot.Current();
  std::size_t applied = 0;
  for (auto _ : state) {
    snapshot.Apply(patches[applied % patches.size()]);
    if (readEvery != 0 && ++applied % readEvery == 0) held = snapshot.Current();
    if (readEvery == 0) ++applied;
  }
  benchmark::DoNotOptimize(held);
}

void wholeMapCopy(benchmark::State& state, int devices) {
  Snapshot snapshot = homeOf(devices);
  const std::vector<Patch> patches = gradientStep(devices);
  const std::shared_ptr<const Data> held = snapshot.Current();
  Data data = held->Copy();
  std::size_t applied = 0;
  for (auto _ : state) data = data.WithPatch(patches[applied++ % patches.size()]);
  benchmark::DoNotOptimize(data);
}

std::string publishedName(int devices, int readEvery) {
  return readEvery == 0 ? fmt::format("Published/{}/held", devices)
                        : fmt::format("Published/{}/read_every_{}", devices, readEvery);
}

std::string copyName(int devices) { return fmt::format("WholeMapCopy/{}", devices); }

}  // namespace
}  // namespace quorbel::uistate

int main(int argc, char** argv) {
  using namespace quorbel::uistate;
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  for (int devices : kHomeSizes) {
    for (int readEvery : {0, 100}) {
      benchmark::RegisterBenchmark(
          publishedName(devices, readEvery).c_str(),
          [=](benchmark::State& state) { published(state, devices, readEvery); })
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(copyName(devices).c_str(), [=](benchmark::State& state) {
      wholeMapCopy(state, devices);
    })->Unit(benchmark::kMicrosecond);
  }
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int devices : kHomeSizes) {
    for (int readEvery : {0, 100}) {
      const std::string measured = publishedName(devices, readEvery);
      reporter.PrintRatio(fmt::format("{} against {}", measured, copyName(devices)), measured,
                          copyName(devices), "per patch");
    }
  }
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("uistate_bench");
}
