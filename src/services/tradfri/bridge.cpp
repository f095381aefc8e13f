#include "services/tradfri/bridge.h"

#include <deque>
#include <exception>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "device/flags.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "services/tradfri/light_update.h"

namespace quorbel::tradfri {

namespace {

constexpr int kIdentityNumbers = 10000;

std::string newIdentity() {
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("Quorbel4_{}",
                     std::uniform_int_distribution<int>(0, kIdentityNumbers - 1)(random));
}

std::vector<std::string_view> splitCredentials(std::string_view credentials) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t colon = credentials.find(':');
    parts.push_back(credentials.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    credentials.remove_prefix(colon + 1);
  }
}

struct Session {
  std::unique_ptr<Gateway> gateway;
  std::string credentials;
};

// `budget`: what the key exchange waits for, when there is one.
Result<Session> openSession(const platform::Context& context, const platform::HubAddress& address,
                            std::string_view credentials, const GatewayTimeouts& timeouts,
                            hub::RequestBudget* budget) {
  const std::vector<std::string_view> parts = splitCredentials(credentials);
  if (parts.size() >= 2) {
    auto gateway =
        Gateway::Open(context, address, std::string(parts[0]), std::string(parts[1]), timeouts);
    if (!gateway) return Fail(gateway.error());
    return Session{std::move(*gateway), fmt::format("{}:{}", parts[0], parts[1])};
  }
  if (parts[0].empty()) return Fail("tradfri: no security code given");
  auto pairing = Gateway::Open(context, address, std::string(kPairingIdentity),
                               std::string(parts[0]), timeouts);
  if (!pairing) return Fail(pairing.error());
  const std::string identity = newIdentity();
  if (budget != nullptr) {
    if (auto turn = budget->Acquire(context); !turn) return Fail(turn.error());
  }
  auto key = (*pairing)->ExchangeKey(context, identity);
  if (!key) return Fail(key.error());
  pairing->reset();
  // The pairing identity may do nothing but trade keys; the lights are reached as the new one.
  auto gateway = Gateway::Open(context, address, identity, *key, timeouts);
  if (!gateway) return Fail(gateway.error());
  return Session{std::move(*gateway), identity + ":" + *key};
}

// Whatever escapes the gateway client ends this connection attempt, never the process.
Result<Session> guardedSession(const platform::Context& context,
                               const platform::HubAddress& address, std::string_view credentials,
                               const GatewayTimeouts& timeouts, hub::RequestBudget* budget) {
  try {
    return openSession(context, address, credentials, timeouts, budget);
  } catch (const std::system_error& abort) {
    return Fail(Error(abort.what()).Wrap("panik:"));
  } catch (const std::exception& abort) {
    return Fail(abort.what());
  }
}

std::shared_ptr<events::HardwareState> lightState(const std::string& lightID,
                                                  const DeviceRecord& record,
                                                  const device::State& state) {
  auto event = std::make_shared<events::HardwareState>();
  event->ID = lightID;
  event->InternalName = record.name;
  const Capabilities capabilities = CapabilitiesOf(*record.light);
  event->SupportFlags = capabilities.support;
  event->ColorFlags = capabilities.color;
  event->ColorKelvinRange = capabilities.kelvinRange;
  event->State = state;
  return event;
}

// A run ends when this many polls in a row got no answer: the gateway is gone, and the hub
// service's pause before the next run spares it (and the network) a stream of handshakes.
constexpr int kUnansweredPollsEndingARun = 2;

bool worthAnotherTry(const Error& error) {
  return error.Is(ErrNoAnswer) || error.Is(ErrGatewayBusy);
}

}  // namespace

std::string LightID(std::string_view gatewayID, std::int64_t number) {
  return fmt::format("{}:{}", gatewayID, number);
}

// The requests of one run, on its thread, with its session.
class Bridge::run {
 public:
  run(Bridge& bridge, std::unique_ptr<Gateway> client, const platform::Context& context,
      EventBus& bus)
      : bridge(bridge), client(std::move(client)), context(context), bus(bus) {}

  // Polls and sends until the run's context ends, or fails when the gateway stopped answering.
  [[nodiscard]] Status Serve();

 private:
  struct pollStep {};
  struct lightPut {
    std::string lightID;
    std::int64_t number = 0;
    std::string name;
    device::State state;  // desired, as fitted to the light
    UpdatePlan plan;
    hub::DueStates::Entry entry;
  };
  // A light the gateway does not list.
  struct unknownLight {
    std::string lightID;
  };
  using work = std::variant<std::monostate, pollStep, lightPut, unknownLight>;

  // With mx held: what the next request is, or what to do without one.
  work pick(bool pollDue);
  // One request of the poll: the list, then each device.
  [[nodiscard]] Status pollStepOnce();
  [[nodiscard]] Status pollFailed(const Error& error);
  void pollDone();
  void noteLight(std::int64_t number, const DeviceRecord& record);
  void sendLight(const lightPut& light);
  // Makes one request of the gateway's, and counts it once it returns: the gateway counts a
  // request when it arrives, which may be as late as its answer, so counting the answer's time
  // keeps every second of the gateway's within the budget whatever the network's delay. Never
  // refused: the run is the budget's one user and waited for room before it sent.
  template <typename Request>
  auto counted(Request&& request) {
    auto result = request();
    bridge.budget.TryAcquire();
    return result;
  }
  // The gateway answered, whatever it answered.
  void heard();
  template <typename Work>
  [[nodiscard]] Status guarded(Work&& work);

  Bridge& bridge;
  const std::unique_ptr<Gateway> client;
  const platform::Context context;
  EventBus& bus;

  // The poll: under way, or when the next one is due. Touched by the run's thread alone.
  bool polling = false;
  std::optional<std::deque<std::int64_t>> unread;  // once the list was read
  platform::Clock::time_point nextPoll = platform::Clock::now();
  bool pollsTurn = true;  // when a poll step and a send both wait
  int unansweredPolls = 0;
};

Bridge::Bridge(std::string id, platform::HubAddress address, std::string credentials,
               BridgeOptions options)
    : id(std::move(id)),
      address(std::move(address)),
      options(options),
      // Counted when answered, so it needs no margin for the way to the gateway.
      budget(options.requestsPerSecond, platform::Clock::now, platform::Clock::duration::zero(),
             this->id),
      credentials(std::move(credentials)) {}

Result<std::string> Bridge::Pair(const platform::Context& context,
                                 const platform::HubAddress& address, std::string_view code,
                                 GatewayTimeouts timeouts) {
  auto session = guardedSession(context, address, code, timeouts, nullptr);
  if (!session) return Fail(session.error());
  return std::move(session->credentials);
}

Status Bridge::Reach(const platform::Context& context, const platform::HubAddress& address,
                     std::string_view credentials, GatewayTimeouts timeouts) {
  // A security code alone would pair afresh instead of proving anything.
  if (splitCredentials(credentials).size() < 2) return Fail("tradfri: no identity is stored");
  auto session = guardedSession(context, address, credentials, timeouts, nullptr);
  if (!session) return Fail(session.error());
  return {};
}

Status Bridge::Run(const platform::Context& context, EventBus& bus) {
  auto session = guardedSession(context, address, credentials, options.timeouts, &budget);
  if (!session) return Fail(session.error());
  // A code is traded once: the gateway would keep every identity issued for it.
  credentials = std::move(session->credentials);
  bus.RunEvent(std::make_shared<events::DeviceConnected>(id));
  {
    std::lock_guard lock(mx);
    ended = false;
  }
  return run(*this, std::move(session->gateway), context, bus).Serve();
}

void Bridge::Desire(std::span<const hub::DesiredState> states) {
  bool changed = false;
  {
    std::lock_guard lock(mx);
    const platform::Clock::time_point now = platform::Clock::now();
    for (const hub::DesiredState& entry : states) {
      if (forgotten.Contains(entry.id)) continue;
      auto [slot, added] = stateMap.try_emplace(entry.id, entry.state);
      if (!added) {
        if (slot->second == entry.state) continue;
        slot->second = entry.state;
      }
      if (const auto light = shown.find(entry.id);
          light != shown.end() &&
          !PlanUpdate(light->second, fitted(entry.id, light->second)).Changes()) {
        due.Done(entry.id);
        continue;
      }
      due.Due(entry.id, entry.urgency, now);
      changed = true;
    }
  }
  if (changed) wake.notify_all();
}

device::State Bridge::fitted(const std::string& lightID, const LightControl& light) {
  return darkness[lightID].Fit(stateMap[lightID],
                               light.power ? std::optional<bool>(*light.power > 0) : std::nullopt);
}

void Bridge::Forget(const std::string& deviceID, EventBus& bus) {
  forgotten.Forget(deviceID);
  {
    std::lock_guard lock(mx);
    internalMap.erase(deviceID);
    nameMap.erase(deviceID);
    stateMap.erase(deviceID);
    shown.erase(deviceID);
    darkness.erase(deviceID);
    due.Done(deviceID);
  }
  bus.RunEvent(hub::KeptOutLog(deviceID));
}

Status Bridge::run::Serve() {
  // The end of the context wakes the run wherever it waits.
  const auto woken = context.OnCancel([this] {
    {
      std::lock_guard lock(bridge.mx);
      bridge.ended = true;
    }
    bridge.wake.notify_all();
  });
  std::unique_lock lock(bridge.mx);
  while (!bridge.ended) {
    const platform::Clock::time_point now = platform::Clock::now();
    const bool pollDue = polling || now >= nextPoll;
    if (!pollDue && bridge.due.Empty()) {
      bridge.wake.wait_until(lock, nextPoll);
      continue;
    }
    // Chosen only once the budget lets a request go, so that it is the newest state.
    if (const platform::Clock::time_point free = bridge.budget.NextFree();
        free > platform::Clock::now()) {
      bridge.wake.wait_until(lock, free);
      continue;
    }
    work next = pick(pollDue);
    if (std::holds_alternative<std::monostate>(next)) continue;
    if (const auto* missing = std::get_if<unknownLight>(&next)) {
      lock.unlock();
      bus.RunEvent(
          std::make_shared<events::DeviceFailed>(missing->lightID, std::string(kReadFailedText)));
      lock.lock();
      continue;
    }
    lock.unlock();
    const Status going = guarded([&]() -> Status {
      if (const auto* light = std::get_if<lightPut>(&next)) {
        sendLight(*light);
        return {};
      }
      return pollStepOnce();
    });
    lock.lock();
    if (!going) return going;
  }
  return {};
}

Bridge::run::work Bridge::run::pick(bool pollDue) {
  std::optional<std::string> first;
  if (!bridge.due.Empty()) first = bridge.due.InOrder().front();
  const auto number = first ? bridge.internalMap.find(*first) : bridge.internalMap.end();
  if (first && number == bridge.internalMap.end()) {
    // The poll may yet list it.
    if (pollDue) return pollStep{};
    bridge.due.Done(*first);
    return unknownLight{*first};
  }
  if (pollDue && (!first || pollsTurn)) {
    pollsTurn = false;
    return pollStep{};
  }
  if (!first) return {};
  pollsTurn = true;
  const std::string& lightID = *first;
  const hub::DueStates::Entry entry = *bridge.due.Find(lightID);
  bridge.due.Done(lightID);
  const LightControl& shows = bridge.shown[lightID];
  const device::State desired = bridge.fitted(lightID, shows);
  UpdatePlan plan = PlanUpdate(shows, desired);
  // It shows its desired state already (put while it waited).
  if (!plan.Changes()) return {};
  return lightPut{lightID, number->second,  bridge.nameMap[lightID],
                  desired, std::move(plan), entry};
}

Status Bridge::run::pollStepOnce() {
  polling = true;
  if (!unread) {
    auto numbers = counted([&] { return client->ListDeviceNumbers(context); });
    if (!numbers) return pollFailed(numbers.error());
    heard();
    bridge.budget.Answered();
    // A forgotten light the gateway no longer lists is new when it comes back.
    std::set<std::string> listed;
    for (const std::int64_t number : *numbers) listed.insert(LightID(bridge.id, number));
    bridge.forgotten.ReleaseAbsent([&](const std::string& id) { return listed.contains(id); });
    unread.emplace(numbers->begin(), numbers->end());
  } else {
    const std::int64_t number = unread->front();
    auto record = counted([&] { return client->ReadDevice(context, number); });
    if (!record && worthAnotherTry(record.error())) return pollFailed(record.error());
    heard();
    bridge.budget.Answered();
    unread->pop_front();
    if (record) {
      noteLight(number, *record);
    } else {
      // Answered, but not with a record: the other devices are read all the same.
      bus.RunEvent(std::make_shared<events::DeviceFailed>(
          bridge.id, std::string(kListFailedText) + record.error().Text()));
    }
  }
  if (unread->empty()) pollDone();
  return {};
}

void Bridge::run::pollDone() {
  polling = false;
  unread.reset();
  nextPoll = platform::Clock::now() + bridge.options.pollInterval;
}

Status Bridge::run::pollFailed(const Error& error) {
  pollDone();
  if (context.Done()) return {};
  if (!error.Is(ErrNoAnswer)) heard();
  if (worthAnotherTry(error)) bridge.budget.Refused(std::nullopt);
  Error failure(std::string(kListFailedText) + error.Text());
  if (error.Is(ErrNoAnswer) && ++unansweredPolls >= kUnansweredPollsEndingARun) {
    return Fail(failure);
  }
  bus.RunEvent(std::make_shared<events::DeviceFailed>(bridge.id, failure.Text()));
  return {};
}

void Bridge::run::heard() {
  unansweredPolls = 0;
  bridge.Answered();
}

void Bridge::run::noteLight(std::int64_t number, const DeviceRecord& record) {
  if (!record.light) return;
  const std::string lightID = LightID(bridge.id, number);
  if (bridge.forgotten.Contains(lightID)) return;
  const device::State reported = ReportedState(*record.light);
  bool isNew = false;
  {
    std::lock_guard lock(bridge.mx);
    const auto known = bridge.nameMap.find(lightID);
    isNew = known == bridge.nameMap.end() || known->second.empty();
    if (isNew) {
      bridge.internalMap[lightID] = number;
      bridge.nameMap[lightID] = record.name;
      bridge.stateMap[lightID] = reported;
    }
    bridge.shown[lightID] = *record.light;
    // Changed by other means (the IKEA app, a wall switch): put back to its desired state.
    if (PlanUpdate(*record.light, bridge.fitted(lightID, *record.light)).Changes()) {
      bridge.due.Due(lightID, hub::Urgency::Animation, platform::Clock::now());
    } else {
      bridge.due.Done(lightID);
    }
  }
  if (!isNew) return;
  bus.RunEvent(std::make_shared<events::DeviceReady>(lightID));
  auto metadata = std::make_shared<events::HardwareMetadata>();
  metadata->ID = lightID;
  metadata->Icon = "lightbulb";
  bus.RunEvent(std::move(metadata));
  bus.RunEvent(lightState(lightID, record, reported));
}

void Bridge::run::sendLight(const lightPut& light) {
  const std::string payload = LightPayload(light.plan.put);
  if (auto done = counted([&] { return client->PutDevice(context, light.number, payload); });
      !done) {
    if (!context.Done()) {
      if (!done.error().Is(ErrNoAnswer)) heard();
      bridge.budget.Refused(std::nullopt);
    }
    // Its newest state goes when the budget lets it, in the place it had.
    std::lock_guard lock(bridge.mx);
    bridge.due.Due(light.lightID, light.entry.urgency, light.entry.since);
    return;
  }
  heard();
  bridge.budget.Answered();
  DeviceRecord shows{light.name, std::nullopt};
  {
    std::lock_guard lock(bridge.mx);
    LightControl& shown = bridge.shown[light.lightID];
    shown = Applied(shown, light.plan.put);
    shows.light = shown;
  }
  if (light.plan.report) bus.RunEvent(lightState(light.lightID, shows, light.state));
}

template <typename Work>
Status Bridge::run::guarded(Work&& work) {
  // A failure of the run's own (memory, threads) ends that piece of work, not the process.
  try {
    return work();
  } catch (const std::exception& failure) {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(bridge.id, failure.what()));
    return {};
  }
}

}  // namespace quorbel::tradfri
