// Offering events to 200 triggers, the way the script service does for every event on the bus.
// The reference is what the same events would cost if every trigger resolved its device pattern
// for every event, measured in the same run; the goal is under 200 µs per event.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/alias_commands.h"
#include "common/ratio_reporter.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "services/resolver.h"
#include "services/script/commands.h"
#include "services/script/service.h"
#include "services/script/variables.h"

namespace {

using namespace quorbel;

constexpr int kDevices = 100;
constexpr int kTriggers = 200;
constexpr int kRooms = 10;
// The one device in no room and named by no trigger: its button fires nothing.
constexpr int kLoose = kDevices - 1;

std::string deviceID(int i) { return fmt::format("hue:bridge1:{:03d}", i); }

// 100 devices in 10 rooms; 200 triggers: half of them buttons on a room or one device, all
// waiting for the same button name, the rest temperature thresholds and times of day. Nothing
// fires: the events measure the checks alone.
struct Home {
  Home() {
    bus.JoinPrivileged(resolver);
    for (int i = 0; i < kDevices; ++i) {
      auto state = std::make_shared<events::HardwareState>();
      state->ID = deviceID(i);
      state->InternalName = fmt::format("Lamp {}", i);
      resolver->HandleEvent(nullptr, state);
      if (i == kLoose) continue;
      resolver->HandleCommand(nullptr,
                              std::make_shared<commands::AddAlias>(
                                  deviceID(i), fmt::format("quorbel:room:Room{}", i % kRooms)));
    }
    for (int i = 0; i < kTriggers; ++i) {
      auto trigger = std::make_shared<script::UpdateTrigger>();
      trigger->ID = platform::Uuid::Random();
      switch (i % 4) {
        case 0:
          trigger->Event = "Button";
          trigger->DeviceMatch = fmt::format("quorbel:room:Room{}", i % kRooms);
          trigger->Parameter = "initial_press";
          break;
        case 1:
          trigger->Event = "Button";
          trigger->DeviceMatch = deviceID(i % kLoose);
          trigger->Parameter = "initial_press";
          break;
        case 2:
          trigger->Event = i % 8 == 2 ? "TemperatureAbove" : "TemperatureBelow";
          trigger->DeviceMatch = deviceID(i % kDevices);
          trigger->Parameter = "21.5";
          break;
        default:
          trigger->Event = "Time";
          trigger->Parameter = fmt::format("{:02d}:{:02d}", i % 24, i % 60);
          break;
      }
      patterns.push_back(trigger->DeviceMatch);
      service->HandleCommand(&bus, trigger);
    }
    // The pattern cache starts warm, as it is after the first events.
    for (const auto& pattern : patterns) benchmark::DoNotOptimize(resolver->Resolve(pattern));
    auto state = std::make_shared<events::HardwareState>();
    state->ID = deviceID(7);
    hardwareState = state;
    buttonPressed = std::make_shared<events::ButtonPressed>(deviceID(kLoose), "other_press");
    matchingButton = std::make_shared<events::ButtonPressed>(deviceID(kLoose), "initial_press");
  }

  EventBus bus{EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}}};
  std::shared_ptr<services::Resolver> resolver = std::make_shared<services::Resolver>();
  std::shared_ptr<script::Service> service = script::NewService(resolver, script::NewVariables());
  std::vector<std::string> patterns;
  EventPtr hardwareState;
  EventPtr buttonPressed;
  EventPtr matchingButton;
};

Home& home() {
  static Home instance;
  return instance;
}

void BM_OfferHardwareState(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) h.service->HandleEvent(&h.bus, h.hardwareState);
}
BENCHMARK(BM_OfferHardwareState);

// A button name that no trigger waits for: no trigger needs its pattern.
void BM_OfferButtonPressedOtherName(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) h.service->HandleEvent(&h.bus, h.buttonPressed);
}
BENCHMARK(BM_OfferButtonPressedOtherName);

// The name every button trigger waits for, from a device none of them covers: all 100 button
// triggers test their patterns.
void BM_OfferButtonPressedAwaitedName(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) h.service->HandleEvent(&h.bus, h.matchingButton);
}
BENCHMARK(BM_OfferButtonPressedAwaitedName);

// Reference: every trigger resolving its pattern once, as a check without the cheap tests first
// would for every event.
void BM_ReferenceResolveEveryPattern(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) {
    for (const auto& pattern : h.patterns) benchmark::DoNotOptimize(h.resolver->Resolve(pattern));
  }
}
BENCHMARK(BM_ReferenceResolveEveryPattern);

}  // namespace

int main(int argc, char** argv) {
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_OfferHardwareState", "BM_OfferButtonPressedOtherName",
                           "BM_OfferButtonPressedAwaitedName"}) {
    reporter.PrintRatio(fmt::format("{} per event against the reference", name), name,
                        "BM_ReferenceResolveEveryPattern", "goal: under 200 us per event");
  }
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("script_bench");
}
