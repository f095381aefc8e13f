// What a "/subscribe-simple" window costs to write in a home of 1000 devices whose desired states
// all changed since the last window (a gradient), against nlohmann writing the same entries from
// their JSON values, measured in the same run. Prints a "ratio:" line after the table.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ratio_reporter.h"
#include "events/hardware_events.h"
#include "services/httpapiv1/messages.h"
#include "services/uistate/patch.h"

namespace quorbel::httpapiv1 {
namespace {

constexpr int kDevices = 1000;

std::string deviceID(int index) { return "bench:hub:lamp" + std::to_string(1000 + index); }

// Every device as a hub reports it: named, with a hardware state and a colour.
uistate::Data home() {
  uistate::Data data;
  for (int index = 0; index < kDevices; ++index) {
    events::HardwareState report;
    report.ID = deviceID(index);
    report.InternalName = "Lamp " + std::to_string(index);
    report.State.Power = true;
    report.State.Intensity = 1;
    report.State.Color = color::Parse("hs:0.00,1.000").value();
    data.ApplyInPlace(uistate::Patch(uistate::DevicePatch{.ID = report.ID, .HWState = report}));
    data.ApplyInPlace(uistate::Patch(
        uistate::DevicePatch{.ID = report.ID, .ActiveColorRGB = color::RGB{1, 0, 0}}));
  }
  return data;
}

// One step of a gradient: a new desired state and colour for every device.
std::vector<EventPtr> step(uistate::Data& data, int round) {
  std::vector<EventPtr> patches;
  for (int index = 0; index < kDevices; ++index) {
    const double hue = (index + round) % 360;
    device::State state;
    state.Power = true;
    state.Intensity = 0.6 + 0.4 * ((index + round) % 10) / 10.0;
    state.Color = color::Parse("hs:" + std::to_string(hue) + ",1.000").value();
    auto patch = std::make_shared<const uistate::Patch>(uistate::DevicePatch{
        .ID = deviceID(index), .DesiredState = state, .DesiredColorRGB = color::RGB{1, 0.5, 0}});
    data.ApplyInPlace(*patch);
    patches.push_back(std::move(patch));
  }
  return patches;
}

void windowMessage(benchmark::State& state) {
  uistate::Data data = home();
  DeviceTexts texts;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto patches = step(data, ++round);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ChangedPatchJson(CollectChanged(patches, data), texts));
  }
}

// The reference: the same entries as JSON values, written by nlohmann.
void nlohmannMessage(benchmark::State& state) {
  uistate::Data data = home();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto patches = step(data, ++round);
    state.ResumeTiming();
    nlohmann::json devices = nlohmann::json::object();
    for (const auto& [id, record] : data.Devices) devices[id] = uistate::ToJson(*record);
    nlohmann::json message = {{"devices", std::move(devices)},
                              {"assignments", nlohmann::json::object()},
                              {"scripts", nlohmann::json::object()},
                              {"triggers", nlohmann::json::object()}};
    benchmark::DoNotOptimize(message.dump());
  }
}

}  // namespace
}  // namespace quorbel::httpapiv1

int main(int argc, char** argv) {
  using namespace quorbel::httpapiv1;
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  benchmark::RegisterBenchmark("Window/messages", windowMessage)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Window/nlohmann", nlohmannMessage)->Unit(benchmark::kMicrosecond);
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("window message of 1000 changed devices, texts over nlohmann",
                      "Window/messages", "Window/nlohmann");
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("httpapiv1_messages_bench");
}
