// The TRÅDFRI driver under moving gradients, two ways.
//
// The worker's queue: 10 simulated lights answering after 20 ms, a state batch for all of them
// every 50 ms for 60 s (3 s with --short), as the enforcer sends them, with the send budget opened
// wide, as this measures the driver's own work. Measures the largest queue on the driver's bus
// worker (and whether it stays flat from the 10th second on, the 1st with --short), the puts per
// second the gateway gets, and the age of the state each light shows at the end (the time since
// that state was asked for). The reference, measured in the same run, handles every batch entry on
// the worker with a read and its puts, one after another.
//
// The send budget: 5 bulbs answering after 20 ms, as a real gateway does, on a gateway that stops
// answering above 5 requests a second, under a 20 Hz gradient for 15 s (3 s with --short), then a
// few changes by a person. Measures the most requests the gateway got in one second, the
// DeviceFailed events, how old the state each bulb shows is while the gradient runs (sampled every
// 100 ms), how long after the gradient stops every bulb shows its final state (the goal: 2 s), and
// how long a person's change takes to show (the median). The reference, measured in the same run,
// is the policy before the budget: one sender per gateway that reads a light before every write
// and puts each aspect on its own as fast as the gateway answers, and a poll every 10 s that ends
// for good at its first failure.
//
// A run in which the gateway got no requests measured nothing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "common/bench_program.h"
#include "events/device_events.h"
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

// ---- The send budget against a gateway that chokes.

constexpr int kBulbs = 5;
constexpr int kGatewayLimit = 5;  // answers a second, beyond which the gateway stays silent
constexpr double kSettleGoalSeconds = 2.0;
constexpr auto kStalenessFrom = 1s;  // into the gradient, once every bulb had its first turn
constexpr auto kBetweenChanges = 400ms;
constexpr auto kChangeLimit = 5s;

struct BudgetPlan {
  Clock::duration gradient;
  Clock::duration settleLimit;  // after the gradient, for every bulb to show its final state
  int changes;                  // a person's, one after another
};
constexpr BudgetPlan kBudgetFull{15s, 30s, 10};
constexpr BudgetPlan kBudgetShort{3s, 8s, 4};

// The policy before the send budget, as the driver had it: the newest state of each light
// changed, in the order they changed, sent by one thread per gateway as fast as it answers, each
// with a read of the light first and a put for each aspect that differs; a poll every 10 s that
// puts every light back to its state, and ends for good when a request of it fails. Failures are
// DeviceFailed events with the driver's texts.
class ReadBeforeEveryWrite final : public ActiveService {
 public:
  ReadBeforeEveryWrite(std::unique_ptr<tradfri::Gateway> gateway, std::string bridge, EventBus& bus)
      : gateway(std::move(gateway)), bridge(std::move(bridge)), bus(bus) {
    sender = std::thread([this] { serve(); });
  }
  ~ReadBeforeEveryWrite() override {
    {
      std::lock_guard lock(mx);
      stopping = true;
    }
    wake.notify_all();
    sender.join();
  }

  bool Active() const override { return true; }
  void HandleEvent(EventBus*, const EventPtr&) override {}
  bool Hears(std::string_view audience) const override {
    return audience == commands::kStateBatchAudience;
  }
  MessageTypes Hearing() const override {
    return MessageTypes::Only<commands::SetStateBatch, commands::SetState>();
  }
  void HandleCommand(EventBus*, const CommandPtr& command) override {
    if (const auto* batch = As<commands::SetStateBatch>(command)) {
      for (const auto& [id, state] : batch->States) desire(id, state);
    } else if (const auto* single = As<commands::SetState>(command)) {
      desire(single->ID, single->State);
    }
  }

 private:
  static constexpr auto kPollInterval = 10s;

  void desire(const std::string& id, const device::State& state) {
    {
      std::lock_guard lock(mx);
      auto [slot, added] = stateMap.try_emplace(id, state);
      if (!added) {
        if (slot->second == state) return;
        slot->second = state;
      }
      if (queued.insert(id).second) toSend.push_back(id);
    }
    wake.notify_all();
  }

  void serve() {
    std::unique_lock lock(mx);
    while (!stopping) {
      const bool pollDue = polling && Clock::now() >= nextPoll;
      if (!pollDue && toSend.empty()) {
        if (polling) {
          wake.wait_until(lock, nextPoll);
        } else {
          wake.wait(lock);
        }
        continue;
      }
      if (pollDue) {
        lock.unlock();
        poll();
        lock.lock();
        nextPoll = Clock::now() + kPollInterval;
        continue;
      }
      const std::string id = toSend.front();
      toSend.pop_front();
      queued.erase(id);
      const device::State desired = stateMap[id];
      lock.unlock();
      send(id, desired);
      lock.lock();
    }
  }

  std::int64_t numberOf(const std::string& id) const {
    return std::stoll(id.substr(bridge.size() + 1));
  }

  void poll() {
    const platform::Context& context = platform::Context::Background();
    auto numbers = gateway->ListDeviceNumbers(context);
    std::vector<std::pair<std::int64_t, tradfri::DeviceRecord>> records;
    for (std::size_t i = 0; numbers && i < numbers->size(); i++) {
      auto record = gateway->ReadDevice(context, (*numbers)[i]);
      if (!record) {
        numbers = tl::unexpected(record.error());
        break;
      }
      records.emplace_back((*numbers)[i], std::move(*record));
    }
    if (!numbers) {
      failed(bridge, std::string(tradfri::kListFailedText) + numbers.error().Text());
      std::lock_guard lock(mx);
      polling = false;
      return;
    }
    for (const auto& [number, record] : records) {
      const std::string id = tradfri::LightID(bridge, number);
      device::State desired;
      {
        std::lock_guard lock(mx);
        desired = stateMap[id];
        if (queued.erase(id) != 0) std::erase(toSend, id);
      }
      refresh(id, number, record, desired);
    }
  }

  void send(const std::string& id, const device::State& desired) {
    auto record = gateway->ReadDevice(platform::Context::Background(), numberOf(id));
    if (!record) {
      failed(id, std::string(tradfri::kReadFailedText));
      return;
    }
    refresh(id, numberOf(id), *record, desired);
  }

  void refresh(const std::string& id, std::int64_t number, const tradfri::DeviceRecord& record,
               const device::State& desired) {
    if (!record.light) return;
    const tradfri::UpdatePlan plan = tradfri::PlanUpdate(*record.light, desired);
    for (const tradfri::LightControl& put : aspectByAspect(plan.put)) {
      if (!gateway->PutDevice(platform::Context::Background(), number,
                              tradfri::LightPayload(put))) {
        failed(id, put.brightness ? "Failed to update intensity state"
                   : put.power    ? "Failed to update power state"
                                  : "Failed to update color state");
        return;
      }
    }
  }

  void failed(const std::string& id, std::string text) {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(id, std::move(text)));
  }

  const std::unique_ptr<tradfri::Gateway> gateway;
  const std::string bridge;
  EventBus& bus;

  std::mutex mx;
  std::condition_variable wake;
  // Guarded by mx.
  std::map<std::string, device::State> stateMap;
  std::deque<std::string> toSend;
  std::set<std::string> queued;
  bool polling = true;
  Clock::time_point nextPoll = Clock::now() + kPollInterval;
  bool stopping = false;

  std::thread sender;  // last: it starts once the rest is there
};

struct BudgetFigures {
  double requestsPerSecond = 0;   // during the gradient
  std::size_t busiestSecond = 0;  // the most requests the gateway got within one second
  std::size_t ignored = 0;        // left unanswered by the gateway
  std::size_t failures = 0;       // DeviceFailed events
  double meanStaleness = 0;       // the age of the state a bulb shows, while the gradient runs
  double worstStaleness = 0;
  std::optional<double> settleSeconds;  // after the gradient, until every bulb shows its last
  double medianChange = 0;              // a person's change, until the bulb shows it
};

enum class Policy { Budget, ReadBeforeEveryWrite };

std::pair<std::int64_t, std::int64_t> shownXY(sim::TradfriGateway& gateway, int bulb) {
  const auto light = gateway.Device(65600 + bulb)["3311"][0];
  return {light.value("5709", std::int64_t{-1}), light.value("5710", std::int64_t{-1})};
}

// Waits until `shows` holds, checking every few milliseconds; how long it took, or nothing.
std::optional<double> secondsUntil(const std::function<bool()>& shows, Clock::duration limit) {
  const Clock::time_point from = Clock::now();
  while (!shows()) {
    if (Clock::now() - from > limit) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

Result<BudgetFigures> runBudget(const std::string& host, Policy policy, const BudgetPlan& plan) {
  auto bulbs = sim::TradfriColorBulbs(kBulbs);
  if (!bulbs) return Fail(bulbs.error());
  auto started = sim::TradfriGateway::Start(
      {host, 5684, std::string(sim::kTradfriDefaultSecurityCode), *bulbs});
  if (!started) return Fail(started.error());
  sim::TradfriGateway& gateway = **started;
  gateway.Faults().Update([](sim::Faults& faults) { faults.latency = kLatency; });

  EventBus bus(EventBusOptions{false, BusOutput{[](std::string_view) {}, [](std::string_view) {}}});
  std::atomic<std::size_t> failures{0};
  bus.JoinCallback([&](const EventPtr& event) {
    if (As<events::DeviceFailed>(event) != nullptr) failures++;
    return true;
  });
  const std::string bridge = bridgeID(host);
  std::shared_ptr<tradfri::Service> service;
  if (policy == Policy::Budget) {
    service = tradfri::NewService();
    bus.Join(service);
    bus.RunCommand(std::make_shared<commands::PairDevice>(
        "tradfri:" + host, std::string(sim::kTradfriDefaultSecurityCode)));
  } else {
    auto client = openGateway(host);
    if (!client) return Fail(client.error());
    bus.Join(std::make_shared<ReadBeforeEveryWrite>(std::move(*client), bridge, bus));
  }
  // Connected and every bulb read once (the reference reads them at its first change), then a
  // quiet second, so that the gateway starts choking with nothing counted against it.
  if (policy == Policy::Budget && !testsupport::WaitUntil([&] {
        return gateway.Requests().Count() >= static_cast<std::size_t>(2 + kBulbs);
      })) {
    return Fail("the driver did not connect");
  }
  std::this_thread::sleep_for(1100ms);
  gateway.SetAnswerLimit(kGatewayLimit);
  const std::size_t requestsBefore = gateway.Requests().Count();
  const std::size_t failuresBefore = failures.load();

  std::vector<std::map<std::pair<std::int64_t, std::int64_t>, Clock::time_point>> asked(kBulbs);
  std::mutex askedMu;
  std::vector<double> ages;
  const Clock::time_point start = Clock::now();
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    for (Clock::time_point at = start + kStalenessFrom; running; at += kSample) {
      std::this_thread::sleep_until(at);
      std::lock_guard lock(askedMu);
      for (int i = 0; i < kBulbs; i++) {
        const auto shown = asked[i].find(shownXY(gateway, i));
        ages.push_back(std::chrono::duration<double>(
                           Clock::now() - (shown == asked[i].end() ? start : shown->second))
                           .count());
      }
    }
  });
  int k = 0;
  for (; Clock::now() - start < plan.gradient; k++) {
    std::this_thread::sleep_until(start + k * kTick);
    std::map<std::string, device::State> states;
    {
      std::lock_guard lock(askedMu);
      for (int i = 0; i < kBulbs; i++) {
        device::State state;
        state.Power = true;
        state.Intensity = 1.0;
        state.Color = gradientColor(i, k);
        asked[i][gatewayXY(*state.Color)] = Clock::now();
        states.emplace(tradfri::LightID(bridge, 65600 + i), std::move(state));
      }
    }
    bus.RunCommand(std::make_shared<commands::SetStateBatch>(std::move(states)));
  }
  const Clock::time_point end = Clock::now();
  running = false;
  sampler.join();

  BudgetFigures figures;
  figures.settleSeconds = secondsUntil(
      [&] {
        for (int i = 0; i < kBulbs; i++) {
          if (shownXY(gateway, i) != gatewayXY(gradientColor(i, k - 1))) return false;
        }
        return true;
      },
      plan.settleLimit);
  const std::vector<sim::LoggedRequest> requests = gateway.Requests().Entries(requestsBefore);

  std::vector<double> changes;
  for (int r = 0; r < plan.changes; r++) {
    std::this_thread::sleep_for(kBetweenChanges);
    const int bulb = r % kBulbs;
    device::State state;
    state.Color = color::Color{.XY = color::XY{0.2 + 0.01 * r, 0.3}};
    const auto wanted = gatewayXY(*state.Color);
    bus.RunCommand(std::make_shared<commands::SetState>(tradfri::LightID(bridge, 65600 + bulb),
                                                        std::move(state)));
    changes.push_back(secondsUntil([&] { return shownXY(gateway, bulb) == wanted; }, kChangeLimit)
                          .value_or(std::chrono::duration<double>(kChangeLimit).count()));
  }
  if (service) service->Stop();

  std::size_t duringGradient = 0;
  for (const auto& request : requests) duringGradient += request.at <= end;
  figures.requestsPerSecond =
      static_cast<double>(duringGradient) / std::chrono::duration<double>(end - start).count();
  figures.busiestSecond = sim::MostWithin(requests, 1s);
  figures.ignored = gateway.Ignored();
  figures.failures = failures.load() - failuresBefore;
  for (const double age : ages) {
    figures.meanStaleness += age / static_cast<double>(ages.size());
    figures.worstStaleness = std::max(figures.worstStaleness, age);
  }
  std::sort(changes.begin(), changes.end());
  if (!changes.empty()) figures.medianChange = changes[changes.size() / 2];
  return figures;
}

std::string settled(const BudgetFigures& figures, const BudgetPlan& plan) {
  if (!figures.settleSeconds) {
    return fmt::format("not within {:.0f} s",
                       std::chrono::duration<double>(plan.settleLimit).count());
  }
  return fmt::format("{:.2f} s", *figures.settleSeconds);
}

void print(const char* name, const BudgetFigures& figures, const BudgetPlan& plan) {
  std::printf(
      "%s: %.1f requests/s, %zu in the busiest second, %zu left unanswered, %zu DeviceFailed, "
      "shown state %.2f s old on average (%.2f s at worst), every bulb at its final state after "
      "%s, a person's change shown after %.0f ms (median)\n",
      name, figures.requestsPerSecond, figures.busiestSecond, figures.ignored, figures.failures,
      figures.meanStaleness, figures.worstStaleness, settled(figures, plan).c_str(),
      figures.medianChange * 1000);
  if (figures.busiestSecond == 0) {
    MeasuredNothing(std::string(name) + ": the gateway got no requests");
  }
}

void compareBudget(const BudgetFigures& measured, const BudgetFigures& reference,
                   const BudgetPlan& plan) {
  const auto settleFigure = [&](const BudgetFigures& figures) {
    return figures.settleSeconds.value_or(std::chrono::duration<double>(plan.settleLimit).count());
  };
  PrintRatio("tradfri busiest second against a choking gateway",
             static_cast<double>(reference.busiestSecond) /
                 static_cast<double>(std::max<std::size_t>(measured.busiestSecond, 1)),
             fmt::format("{} against {} requests, {} against {} left unanswered; {}",
                         measured.busiestSecond, reference.busiestSecond, measured.ignored,
                         reference.ignored,
                         measured.busiestSecond <= kGatewayLimit ? "at most 5, goal met"
                                                                 : "more than 5, goal missed"));
  PrintRatio(
      "tradfri DeviceFailed against a choking gateway",
      static_cast<double>(reference.failures + 1) / static_cast<double>(measured.failures + 1),
      fmt::format("{} against {}; {}", measured.failures, reference.failures,
                  measured.failures == 0 ? "none, goal met" : "goal of none missed"));
  PrintRatio("tradfri staleness under a gradient",
             reference.meanStaleness / std::max(measured.meanStaleness, 1e-3),
             fmt::format("{:.2f} s (worst {:.2f} s) against {:.2f} s (worst {:.2f} s)",
                         measured.meanStaleness, measured.worstStaleness, reference.meanStaleness,
                         reference.worstStaleness));
  const bool settledInTime =
      measured.settleSeconds && *measured.settleSeconds <= kSettleGoalSeconds;
  PrintRatio("tradfri final state after a gradient",
             settleFigure(reference) / std::max(settleFigure(measured), 1e-3),
             fmt::format("{} against {}; {}", settled(measured, plan), settled(reference, plan),
                         settledInTime ? "within 2 s, goal met" : "goal of 2 s missed"));
  PrintRatio("tradfri a person's change",
             reference.medianChange / std::max(measured.medianChange, 1e-4),
             fmt::format("{:.0f} ms against {:.0f} ms (medians)", measured.medianChange * 1000,
                         reference.medianChange * 1000));
}

}  // namespace
}  // namespace quorbel::bench

int main(int argc, char** argv) {
  using namespace quorbel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Length length = TakeLength(argc, argv);
  const Plan& plan = length == Length::Short ? kShort : kFull;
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

  const BudgetPlan& budgetPlan = length == Length::Short ? kBudgetShort : kBudgetFull;
  auto budgeted = runBudget(address->Text(), Policy::Budget, budgetPlan);
  if (!budgeted) {
    std::printf("tradfri_bench: failed: %s\n", budgeted.error().Text().c_str());
    return 1;
  }
  print("send budget", *budgeted, budgetPlan);
  auto unbudgeted = runBudget(address->Text(), Policy::ReadBeforeEveryWrite, budgetPlan);
  if (!unbudgeted) {
    std::printf("tradfri_bench: reference failed: %s\n", unbudgeted.error().Text().c_str());
    return 1;
  }
  print("read before every write (reference)", *unbudgeted, budgetPlan);
  compareBudget(*budgeted, *unbudgeted, budgetPlan);
  return ExitStatus("tradfri_bench");
}
