// What one patch costs the HTTP service's bus worker in a home of 1000 devices, against the
// same patch applied by copying the whole snapshot (the naive copy-on-write of every patch),
// measured in the same run. Prints a "ratio:" line after the table.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ratio_reporter.h"
#include "services/httpapiv1/service.h"
#include "services/uistate/patch.h"

namespace quorbel::httpapiv1 {
namespace {

constexpr int kDevices = 1000;

std::string deviceID(int index) { return "hue:bridge:" + std::to_string(index); }

std::vector<EventPtr> desiredStates() {
  std::vector<EventPtr> patches;
  for (int index = 0; index < kDevices; ++index) {
    uistate::DevicePatch patch;
    patch.ID = deviceID(index);
    patch.DesiredState = device::State{true, std::nullopt, index / double(kDevices), std::nullopt};
    patches.push_back(std::make_shared<const uistate::Patch>(std::move(patch)));
  }
  return patches;
}

std::vector<EventPtr> namedDevices() {
  std::vector<EventPtr> patches;
  for (int index = 0; index < kDevices; ++index) {
    uistate::DevicePatch patch;
    patch.ID = deviceID(index);
    patch.AddAlias = "quorbel:name:Lamp " + std::to_string(index);
    patches.push_back(std::make_shared<const uistate::Patch>(std::move(patch)));
  }
  return patches;
}

std::shared_ptr<Service> homeService() {
  Options options;
  options.listen = "127.0.0.1:0";
  auto service = New(std::move(options));
  if (!service) return nullptr;
  for (const EventPtr& patch : namedDevices()) (*service)->HandleEvent(nullptr, patch);
  return *service;
}

// The service's bus worker handling one desired-state patch.
void servicePatch(benchmark::State& state) {
  auto service = homeService();
  if (!service) {
    state.SkipWithError("cannot listen");
    return;
  }
  auto patches = desiredStates();
  std::size_t next = 0;
  for (auto _ : state) {
    service->HandleEvent(nullptr, patches[next]);
    next = (next + 1) % patches.size();
  }
}

// The reference: a new snapshot copied whole for every patch.
void copiedSnapshotPatch(benchmark::State& state) {
  uistate::Data data;
  for (const EventPtr& patch : namedDevices()) {
    data.ApplyInPlace(static_cast<const uistate::Patch&>(*patch));
  }
  auto patches = desiredStates();
  std::size_t next = 0;
  for (auto _ : state) {
    data = data.WithPatch(static_cast<const uistate::Patch&>(*patches[next]));
    next = (next + 1) % patches.size();
  }
}

}  // namespace
}  // namespace quorbel::httpapiv1

int main(int argc, char** argv) {
  using namespace quorbel::httpapiv1;
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  benchmark::RegisterBenchmark("Patch/service", servicePatch);
  benchmark::RegisterBenchmark("Patch/copiedSnapshot", copiedSnapshotPatch);
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("patch on a 1000-device home, service over whole-snapshot copy",
                      "Patch/service", "Patch/copiedSnapshot");
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("httpapiv1_service_bench");
}
