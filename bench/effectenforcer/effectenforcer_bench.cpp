// CPU time of one enforcer tick per device state, fitting and the SetStateBatch included: one
// moving interpolating gradient over all devices, and the same devices split over assignments
// of ten, at 100, 1000 and 5000 devices. The reference builds the same number of device states
// into a SetStateBatch and sends it directly. Prints "ratio:" lines after the table; the goal is
// at most 2 µs per device state, growing linearly with the number of devices.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "common/ratio_reporter.h"
#include "effects/effects.h"
#include "events/hardware_events.h"
#include "services/effectenforcer/effect_enforcer.h"
#include "services/resolver.h"

namespace quorbel::effectenforcer {
namespace {

constexpr int kDeviceCounts[] = {100, 1000, 5000};
constexpr int kDevicesPerAssignment = 10;

std::vector<device::State> stops(std::initializer_list<const char*> colors) {
  std::vector<device::State> states;
  for (const char* text : colors) {
    auto& state = states.emplace_back();
    state.Power = true;
    state.Intensity = 0.8;
    state.Color = *color::Parse(text);
  }
  return states;
}

// Hue-like lamps: power, intensity and colour, taken as XY or as Kelvin.
class Home {
 public:
  explicit Home(int devices) {
    bus.JoinPrivileged(resolver);
    for (int i = 0; i < devices; ++i) {
      auto state = std::make_shared<events::HardwareState>();
      state->ID =
          fmt::format("bench:g{:04}:{}", i / kDevicesPerAssignment, i % kDevicesPerAssignment);
      state->SupportFlags = device::SupportFlags::Power | device::SupportFlags::Intensity |
                            device::SupportFlags::Color;
      state->ColorFlags = device::ColorFlags::XY | device::ColorFlags::K;
      state->ColorKelvinRange = events::KelvinRange{2000, 6500};
      ids.push_back(state->ID);
      bus.RunEvent(state);
      enforcer->HandleEvent(&bus, state);
    }
  }

  void Assign(const std::string& match, EffectPtr effect) {
    auto assign = std::make_shared<commands::Assign>();
    assign->Match = match;
    assign->Effect = std::move(effect);
    enforcer->HandleCommand(&bus, assign);
  }

  EventBus bus{EventBusOptions{.showVerboseEvents = false,
                               .output = {[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<services::Resolver> resolver = std::make_shared<services::Resolver>();
  std::shared_ptr<EffectEnforcer> enforcer =
      NewService(resolver, Options{.ticking = Ticking::Manual});
  std::vector<std::string> ids;
};

void reportPerDevice(benchmark::State& state, int devices) {
  state.counters["devices"] = devices;
  state.SetItemsProcessed(state.iterations() * devices);
}

void tickGradient(benchmark::State& state, int devices) {
  Home home(devices);
  auto gradient = std::make_shared<effects::Gradient>();
  gradient->States = stops({"hs:0,1", "hs:120,1", "hs:240,1", "hs:0,1"});
  gradient->AnimationMS = 50;
  gradient->Interpolate = true;
  home.Assign("bench:**", gradient);
  for (auto _ : state) home.enforcer->Tick(home.bus);
  reportPerDevice(state, devices);
}

// Every tenth of the effects of a home: gradients, blended solids, patterns and random picks,
// all stepping on every tick.
EffectPtr assignmentEffect(int number) {
  switch (number % 4) {
    case 0: {
      auto effect = std::make_shared<effects::Gradient>();
      effect->States = stops({"hs:30,1", "k:2700"});
      effect->AnimationMS = 50;
      effect->Interpolate = true;
      return effect;
    }
    case 1: {
      auto effect = std::make_shared<effects::Solid>();
      effect->States = stops({"xy:0.3,0.3", "hs:200,0.5"});
      effect->AnimationMS = 50;
      effect->Interleave = 3;
      return effect;
    }
    case 2: {
      auto effect = std::make_shared<effects::Pattern>();
      effect->States = stops({"k:3000", "k:9000", "hs:120,1"});
      effect->AnimationMS = 50;
      return effect;
    }
    default: {
      auto effect = std::make_shared<effects::Random>();
      effect->States = stops({"hs:0,1", "hs:60,1"});
      effect->AnimationMS = 50;
      effect->Interpolate = true;
      return effect;
    }
  }
}

void tickAssignments(benchmark::State& state, int devices) {
  Home home(devices);
  for (int group = 0; group * kDevicesPerAssignment < devices; ++group) {
    home.Assign(fmt::format("bench:g{:04}:*", group), assignmentEffect(group));
  }
  for (auto _ : state) home.enforcer->Tick(home.bus);
  reportPerDevice(state, devices);
}

// What a tick cannot avoid: one state per device into one batch, sent on the bus.
void referenceBatch(benchmark::State& state, int devices) {
  Home home(devices);
  const device::State desired = stops({"xy:0.3,0.3"}).front();
  for (auto _ : state) {
    std::map<std::string, device::State> batch;
    for (const auto& id : home.ids) batch.insert_or_assign(id, device::State(desired));
    home.bus.RunCommand(std::make_shared<commands::SetStateBatch>(std::move(batch)));
  }
  reportPerDevice(state, devices);
}

// CPU nanoseconds per device state of a run, by benchmark name.
std::optional<double> perDevice(const bench::RatioReporter& reporter, const std::string& name) {
  const auto time = reporter.CPUNanoseconds(name);
  const auto devices = reporter.Counter(name, "devices");
  if (!time || !devices) return std::nullopt;
  return *time / *devices;
}

void printRatios(const bench::RatioReporter& reporter) {
  for (const char* scenario : {"gradient", "assignments"}) {
    for (int devices : kDeviceCounts) {
      const auto measured = perDevice(reporter, fmt::format("Tick/{}/{}", scenario, devices));
      const auto reference = perDevice(reporter, fmt::format("Reference/{}", devices));
      bench::PrintRatioLine(
          fmt::format("tick against reference per device state, {}, {} devices", scenario, devices),
          measured.value_or(0), reference.value_or(0), "CPU time; goal: tick at most 2000 ns");
    }
    const auto smallest =
        perDevice(reporter, fmt::format("Tick/{}/{}", scenario, kDeviceCounts[0]));
    for (int devices : {1000, 5000}) {
      const auto larger = perDevice(reporter, fmt::format("Tick/{}/{}", scenario, devices));
      bench::PrintRatioLine(fmt::format("per device state at {} against at {} devices, {}", devices,
                                        kDeviceCounts[0], scenario),
                            larger.value_or(0), smallest.value_or(0), "1.00x is linear");
    }
  }
}

}  // namespace
}  // namespace quorbel::effectenforcer

int main(int argc, char** argv) {
  using namespace quorbel::effectenforcer;
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  for (int devices : kDeviceCounts) {
    benchmark::RegisterBenchmark(fmt::format("Tick/gradient/{}", devices).c_str(), tickGradient,
                                 devices);
    benchmark::RegisterBenchmark(fmt::format("Tick/assignments/{}", devices).c_str(),
                                 tickAssignments, devices);
    benchmark::RegisterBenchmark(fmt::format("Reference/{}", devices).c_str(), referenceBatch,
                                 devices);
  }
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("effectenforcer_bench");
}
