// The MQTT bridge under a 20 Hz gradient on 100 lamps whose hub reports every step back (the
// busiest a home gets): the bus, the UI state service and the bridge as the server joins them,
// with a real Mosquitto broker on loopback. Each step is one state batch of the 100 desired states
// and the 100 reports. The same gradient runs twice in the process, without the bridge and with
// it, for 10 s each (2 s with --short). Measures:
// - the messages a second the bridge publishes against the patches a second the UI state makes
//   (the coalescing: at most two states a second per lamp, the newest);
// - the bridge's CPU per published state (the process's CPU time of the run with the bridge less
//   that of the run without), against the CPU that the bus and the UI state spend per patch.
// Skips with a message when mosquitto is not installed.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "common/bench_program.h"
#include "events/hardware_events.h"
#include "platform/metrics.h"
#include "services/mqttbridge/bridge.h"
#include "services/uistate/service.h"
#include "support/metric_text.h"
#include "support/mosquitto_broker.h"
#include "support/wait_until.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLamps = 100;
constexpr auto kStep = 50ms;  // 20 Hz
constexpr Clock::duration kFullRun = 10s;
constexpr Clock::duration kShortRun = 2s;

double processCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string lamp(int index) { return fmt::format("hue:10.0.0.2:lamp-{:03}", index); }

device::State stepState(int index, int step) {
  device::State state;
  state.Power = true;
  state.Intensity = 0.8;
  state.Color =
      color::Color{.HS = color::HueSat{std::fmod(360.0 * index / kLamps + step * 3.6, 360), 1}};
  return state;
}

std::shared_ptr<const events::HardwareState> report(int index, const device::State& state) {
  auto reported = std::make_shared<events::HardwareState>();
  reported->ID = lamp(index);
  reported->InternalName = fmt::format("Lamp {}", index);
  reported->SupportFlags =
      device::SupportFlags::Power | device::SupportFlags::Intensity | device::SupportFlags::Color;
  reported->ColorFlags = device::ColorFlags::XY | device::ColorFlags::K;
  reported->State = state;
  return reported;
}

struct Figures {
  double seconds = 0;     // of the gradient
  double cpuSeconds = 0;  // of the gradient and the time the last states take to go out
  double patches = 0;
  double states = 0;
};

double series(std::string_view name) { return testsupport::ProcessSeries(name); }

constexpr std::string_view kPatches = "quorbel4_uistate_patches_total";
constexpr std::string_view kStates = "quorbel4_mqtt_messages_published_total{kind=\"state\"}";

// One gradient run on a bus of its own, with the bridge when `broker` is given.
Result<Figures> gradient(testsupport::MosquittoBroker* broker, Clock::duration length) {
  EventBus bus(EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}});
  bus.Join(uistate::NewService());
  std::shared_ptr<mqttbridge::Bridge> bridge;
  if (broker != nullptr) {
    mqttbridge::Options options;
    options.broker = {"127.0.0.1", broker->Port(), false};
    auto started = mqttbridge::Bridge::Start(options);
    if (!started) return Fail(started.error());
    bridge = *started;
    bus.Join(bridge);
    if (!testsupport::WaitUntil([&] { return bridge->Connected(); })) {
      return Fail("the bridge did not connect to the broker");
    }
  }
  // The home as its hub first reports it; with the bridge, told to the broker before the run.
  const double statesAtStart = series(kStates);
  for (int index = 0; index < kLamps; ++index) bus.RunEvent(report(index, stepState(index, 0)));
  if (bridge &&
      !testsupport::WaitUntil([&] { return series(kStates) >= statesAtStart + kLamps; })) {
    return Fail("the bridge did not publish the lamps' first states");
  }
  if (!bus.Settle(Clock::now() + 60s)) return Fail("the bus did not settle before the run");

  Figures figures;
  const double patchesBefore = series(kPatches);
  const double statesBefore = series(kStates);
  const double cpuBefore = processCPUSeconds();
  const auto start = Clock::now();
  int step = 0;
  for (auto next = start; next - start < length; next += kStep) {
    std::this_thread::sleep_until(next);
    ++step;
    auto batch = std::make_shared<commands::SetStateBatch>();
    std::vector<EventPtr> reports;
    reports.reserve(kLamps);
    for (int index = 0; index < kLamps; ++index) {
      const device::State state = stepState(index, step);
      batch->States.emplace(lamp(index), state);
      reports.push_back(report(index, state));
    }
    bus.RunCommand(std::move(batch));
    bus.RunEvents(reports);
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!bus.Settle(Clock::now() + 60s)) return Fail("the bus did not settle after the run");
  // The last states go out once their interval is over; both runs wait as long, so that their
  // CPU times cover the same span.
  std::this_thread::sleep_for(600ms);
  figures.cpuSeconds = processCPUSeconds() - cpuBefore;
  figures.patches = series(kPatches) - patchesBefore;
  figures.states = series(kStates) - statesBefore;
  if (bridge) bridge->Stop();
  return figures;
}

int run(Clock::duration length) {
  auto broker = testsupport::MosquittoBroker::Require();
  if (!broker) return Skipped("mqttbridge_bench", "the broker did not start");
  auto without = gradient(nullptr, length);
  auto with = without ? gradient(broker.get(), length) : without;
  if (!without || !with) {
    std::printf("mqttbridge_bench: failed: %s\n",
                (!without ? without : with).error().Text().c_str());
    return 1;
  }
  const double patchesPerSecond = with->patches / with->seconds;
  const double messagesPerSecond = with->states / with->seconds;
  std::printf(
      "with the bridge: %.0f patches/s, %.0f states/s, %.3f s CPU over %.1f s; without: "
      "%.0f patches/s, %.3f s CPU over %.1f s\n",
      patchesPerSecond, messagesPerSecond, with->cpuSeconds, with->seconds,
      without->patches / without->seconds, without->cpuSeconds, without->seconds);
  if (with->states == 0) MeasuredNothing("the bridge published no states");
  if (with->patches == 0 || without->patches == 0) MeasuredNothing("the UI state made no patches");
  PrintRatio("MQTT bridge, 20 Hz gradient on 100 lamps: UI patches per published state",
             patchesPerSecond / messagesPerSecond,
             fmt::format("{:.0f} patches/s against {:.0f} states/s, at most {} a second per lamp",
                         patchesPerSecond, messagesPerSecond, 2));
  // The bridge's own CPU: what the run with it took beyond the run without, per state it sent.
  const double bridgeNanoseconds = (with->cpuSeconds - without->cpuSeconds) * 1e9 / with->states;
  const double perPatchNanoseconds = without->cpuSeconds * 1e9 / without->patches;
  PrintRatioLine(
      "MQTT bridge CPU per published state, against the bus and UI state's CPU per patch",
      bridgeNanoseconds, perPatchNanoseconds);
  return ExitStatus("mqttbridge_bench");
}

}  // namespace
}  // namespace quorbel::bench

int main(int argc, char** argv) {
  using namespace quorbel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Length length = TakeLength(argc, argv);
  if (!std::filesystem::exists("/usr/sbin/mosquitto")) {
    return Skipped("mqttbridge_bench", "mosquitto is not installed (./dev setup installs it)");
  }
  return run(length == Length::Short ? kShortRun : kFullRun);
}
