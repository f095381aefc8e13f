// The TRÅDFRI driver under a moving gradient: 10 simulated lights answering after 20 ms, a state
// batch for all of them every 50 ms for 60 s (3 s with --short), as the enforcer sends them, with
// the send budget opened wide, as this measures the driver's own work. Measures the largest queue
// on the driver's bus worker (and whether it stays flat from the 10th second on, the 1st with
// --short), the puts per second the gateway gets, and the age of the state each light shows at
// the end (the time since that state was asked for). The reference, measured in the same run,
// handles every batch entry on the worker with a read and its puts, one after another. A run in
// which the gateway got no puts measured nothing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "common/bench_program.h"
#include "events/hardware_events.h"
#include "services/tradfri/client.h"
#include "services/tradfri/driver.h"
#include "services/tradfri/light_update.h"
#include "sim/tradfri/tradfri_gateway.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace quorbel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLights = 10;
// A budget that never holds a request back.
constexpr int kWideOpen = 1'000'000;
constexpr auto kLatency = 20ms;
constexpr auto kTick = 50ms;
constexpr auto kSample = 100ms;
constexpr double kLagGoalSeconds = 1.0;
// A quarter of a degree of hue a tick: 300 degrees in 60 s, so no colour repeats in a run.
constexpr double kHueStep = 0.25;

// How long the gradient runs, and from when on the driver's queue must stay flat.
struct Plan {
  Clock::duration run;
  Clock::duration flatFrom;
};
constexpr Plan kFull{60s, 10s};
constexpr Plan kShort{3s, 1s};

std::string bridgeID(const std::string& host) { return "tradfri:" + host + ":5684"; }

// Light `i`'s colour at tick `k`: a hue wheel moving along the row of lights.
color::Color gradientColor(int i, int k) {
  color::Color color;
  color.HS = color::HueSat{std::fmod(i * 6.0 + k * kHueStep, 360.0), 1.0};
  return color;
}

std::pair<std::int64_t, std::int64_t> gatewayXY(const color::Color& color) {
  const auto xy = color.ToXY();
  return {tradfri::RoundHalfAwayFromZero(xy->XY->X * tradfri::kChromaticityScale),
          tradfri::RoundHalfAwayFromZero(xy->XY->Y * tradfri::kChromaticityScale)};
}

// A session with the simulated gateway as a reference's own, under an identity traded for it.
Result<std::unique_ptr<tradfri::Gateway>> openGateway(const std::string& host) {
  const platform::HubAddress address{host, 5684, false};
  auto pairing = tradfri::Gateway::Open(platform::Context::Background(), address,
                                        std::string(tradfri::kPairingIdentity),
                                        std::string(sim::kTradfriDefaultSecurityCode));
  if (!pairing) return Fail(pairing.error());
  auto key = (*pairing)->ExchangeKey(platform::Context::Background(), "Quorbel4_1");
  if (!key) return Fail(key.error());
  return tradfri::Gateway::Open(platform::Context::Background(), address, "Quorbel4_1", *key);
}

// The puts the driver made of one change before all went in one: intensity, colour, power.
std::vector<tradfri::LightControl> aspectByAspect(const tradfri::LightControl& put) {
  std::vector<tradfri::LightControl> puts;
  if (put.brightness) puts.push_back({.brightness = put.brightness});
  if (put.x || put.mireds) puts.push_back({.x = put.x, .y = put.y, .mireds = put.mireds});
  if (put.power) puts.push_back({.power = put.power});
  return puts;
}

// The reference: each batch entry read and put on the worker, in order, every time.
class EveryEntryOnTheWorker final : public ActiveService {
 public:
  EveryEntryOnTheWorker(std::unique_ptr<tradfri::Gateway> gateway, std::string bridge)
      : gateway(std::move(gateway)), bridge(std::move(bridge)) {}
  bool Active() const override { return true; }
  void HandleEvent(EventBus*, const EventPtr&) override {}
  // What a driver hears of the bus, so that its queue holds the batches alone.
  bool Hears(std::string_view audience) const override {
    return audience == commands::kStateBatchAudience;
  }
  MessageTypes Hearing() const override { return MessageTypes::Only<commands::SetStateBatch>(); }
  void HandleCommand(EventBus* bus, const CommandPtr& command) override {
    const auto* batch = As<commands::SetStateBatch>(command);
    if (batch == nullptr) return;
    std::lock_guard lock(mx);
    for (const auto& [id, desired] : batch->States) {
      const std::int64_t number = std::stoll(id.substr(bridge.size() + 1));
      auto record = gateway->ReadDevice(platform::Context::Background(), number);
      if (!record || !record->light) continue;
      const tradfri::UpdatePlan plan = tradfri::PlanUpdate(*record->light, desired);
      for (const tradfri::LightControl& put : aspectByAspect(plan.put)) {
        if (!gateway->PutDevice(platform::Context::Background(), number,
                                tradfri::LightPayload(put))) {
          break;
        }
      }
      auto report = std::make_shared<events::HardwareState>();
      report->ID = id;
      report->State = desired;
      bus->RunEvent(std::move(report));
    }
  }

 private:
  std::mutex mx;
  std::unique_ptr<tradfri::Gateway> gateway;
  const std::string bridge;
};

struct Figures {
  long largestQueue = 0;
  long queueAtFlatStart = 0;  // largest in the second before the plan's flatFrom
  long queueAtEnd = 0;        // largest in the last second
  double putsPerSecond = 0;
  double oldestSeconds = 0;  // of the states the lights show at the end
  double meanSeconds = 0;
};

enum class Driver { NewestBySender, EveryEntryOnWorker };

Result<Figures> run(const std::string& host, Driver driver, const Plan& plan) {
  auto bulbs = sim::TradfriColorBulbs(kLights);
  if (!bulbs) return Fail(bulbs.error());
  auto gateway = sim::TradfriGateway::Start(
      {host, 5684, std::string(sim::kTradfriDefaultSecurityCode), *bulbs});
  if (!gateway) return Fail(gateway.error());
  (*gateway)->Faults().Update([](sim::Faults& faults) { faults.latency = kLatency; });

  // The driver is the one service that takes commands, so the bus's command backlog is its queue.
  EventBus bus(EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}});
  std::shared_ptr<tradfri::Service> service;
  const std::string bridge = bridgeID(host);
  if (driver == Driver::NewestBySender) {
    service = tradfri::NewService({.requestsPerSecond = kWideOpen});
    bus.Join(service);
    bus.RunCommand(std::make_shared<commands::PairDevice>(
        "tradfri:" + host, std::string(sim::kTradfriDefaultSecurityCode)));
    // Paired, connected and every light read once.
    if (!testsupport::WaitUntil([&] {
          return (*gateway)->Requests().Count() >= static_cast<std::size_t>(2 + kLights);
        })) {
      return Fail("the driver did not connect");
    }
  } else {
    auto client = openGateway(host);
    if (!client) return Fail(client.error());
    bus.Join(std::make_shared<EveryEntryOnTheWorker>(std::move(*client), bridge));
  }
  const std::size_t requestsBefore = (*gateway)->Requests().Count();

  // When each light's gateway colour was last asked for, and the queue's samples.
  std::vector<std::map<std::pair<std::int64_t, std::int64_t>, Clock::time_point>> asked(kLights);
  std::vector<std::pair<Clock::duration, long>> samples;
  const Clock::time_point start = Clock::now();
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      samples.emplace_back(Clock::now() - start, static_cast<long>(bus.CommandBacklog()));
      std::this_thread::sleep_for(kSample);
    }
  });
  for (int k = 0; Clock::now() - start < plan.run; k++) {
    std::this_thread::sleep_until(start + k * kTick);
    std::map<std::string, device::State> states;
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < kLights; i++) {
      device::State state;
      state.Power = true;
      state.Intensity = 1.0;
      state.Color = gradientColor(i, k);
      asked[i][gatewayXY(*state.Color)] = now;
      states.emplace(tradfri::LightID(bridge, 65600 + i), std::move(state));
    }
    bus.RunCommand(std::make_shared<commands::SetStateBatch>(std::move(states)));
  }
  const Clock::time_point end = Clock::now();
  running = false;
  sampler.join();

  Figures figures;
  for (int i = 0; i < kLights; i++) {
    const auto light = (*gateway)->Device(65600 + i)["3311"][0];
    const auto shown = asked[i].find(
        {light.value("5709", std::int64_t{-1}), light.value("5710", std::int64_t{-1})});
    // A colour never asked for in the run is the one it had before: older than the run.
    const double age =
        std::chrono::duration<double>(end - (shown == asked[i].end() ? start : shown->second))
            .count();
    figures.oldestSeconds = std::max(figures.oldestSeconds, age);
    figures.meanSeconds += age / kLights;
  }
  for (const auto& [at, length] : samples) {
    figures.largestQueue = std::max(figures.largestQueue, length);
    if (at >= plan.flatFrom - 1s && at < plan.flatFrom) {
      figures.queueAtFlatStart = std::max(figures.queueAtFlatStart, length);
    }
    if (at >= plan.run - 1s) figures.queueAtEnd = std::max(figures.queueAtEnd, length);
  }
  std::size_t puts = 0;
  for (const auto& request : (*gateway)->Requests().Entries(requestsBefore)) {
    puts += request.method == "PUT" && request.at <= end;
  }
  figures.putsPerSecond =
      static_cast<double>(puts) / std::chrono::duration<double>(plan.run).count();
  if (service) service->Stop();
  return figures;
}

void print(const char* name, const Figures& figures, const Plan& plan) {
  std::printf(
      "%s: largest queue %ld (%ld in the second before the %.0f s mark, %ld in the last), %.1f "
      "puts/s, state shown at the end %.2f s old at most, %.2f s on average\n",
      name, figures.largestQueue, figures.queueAtFlatStart,
      std::chrono::duration<double>(plan.flatFrom).count(), figures.queueAtEnd,
      figures.putsPerSecond, figures.oldestSeconds, figures.meanSeconds);
  if (figures.putsPerSecond == 0) MeasuredNothing(std::string(name) + ": the gateway got no puts");
}

}  // namespace
}  // namespace quorbel::bench

int main(int argc, char** argv) {
  using namespace quorbel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Plan& plan = TakeLength(argc, argv) == Length::Short ? kShort : kFull;
  auto address = quorbel::testsupport::LoopbackAddress::Reserve(
      {{5684, quorbel::testsupport::Transport::UDP}});
  if (!address) return Skipped("tradfri_bench", "no loopback address: " + address.error().Text());
  auto measured = run(address->Text(), Driver::NewestBySender, plan);
  if (!measured) {
    std::printf("tradfri_bench: failed: %s\n", measured.error().Text().c_str());
    return 1;
  }
  print("newest state by one sender per gateway", *measured, plan);
  auto reference = run(address->Text(), Driver::EveryEntryOnWorker, plan);
  if (!reference) {
    std::printf("tradfri_bench: reference failed: %s\n", reference.error().Text().c_str());
    return 1;
  }
  print("every entry on the worker (reference)", *reference, plan);

  const bool flat = measured->queueAtEnd <= std::max(measured->queueAtFlatStart, 2L);
  const bool fresh = measured->oldestSeconds < kLagGoalSeconds;
  PrintRatio(
      "tradfri largest worker queue",
      static_cast<double>(reference->largestQueue) /
          static_cast<double>(std::max(measured->largestQueue, 1L)),
      fmt::format("{} against {} messages; {}", measured->largestQueue, reference->largestQueue,
                  flat ? "flat after the first seconds, goal met" : "grows, goal missed"));
  PrintRatio(
      "tradfri age of the shown state",
      reference->oldestSeconds / std::max(measured->oldestSeconds, 1e-3),
      fmt::format("{:.2f} s against {:.2f} s; {}", measured->oldestSeconds,
                  reference->oldestSeconds, fresh ? "under 1 s, goal met" : "goal of 1 s missed"));
  PrintRatio("tradfri puts per second", measured->putsPerSecond / reference->putsPerSecond,
             fmt::format("{:.1f} against {:.1f} puts/s", measured->putsPerSecond,
                         reference->putsPerSecond));

  return ExitStatus("tradfri_bench");
}
