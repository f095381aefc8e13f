#include "services/tradfri/bridge.h"

#include <exception>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "device/flags.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "services/hub/darkness.h"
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

Result<Session> openSession(const platform::Context& context, const platform::HubAddress& address,
                            std::string_view credentials, const GatewayTimeouts& timeouts) {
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
                               const GatewayTimeouts& timeouts) {
  try {
    return openSession(context, address, credentials, timeouts);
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

  // Polls and sends until the run's context ends.
  void Serve();

 private:
  template <typename Work>
  void guarded(Work&& work);
  void poll();
  void send(const std::string& lightID);
  void update(const std::string& lightID, std::int64_t number, const DeviceRecord& record,
              const device::State& desired);

  Bridge& bridge;
  const std::unique_ptr<Gateway> client;
  const platform::Context context;
  EventBus& bus;
  std::map<std::string, hub::Darkness> darkness;  // by light ID
};

Bridge::Bridge(std::string id, platform::HubAddress address, std::string credentials,
               BridgeOptions options)
    : id(std::move(id)),
      address(std::move(address)),
      credentials(std::move(credentials)),
      options(options) {}

Result<std::string> Bridge::Pair(const platform::Context& context,
                                 const platform::HubAddress& address, std::string_view code,
                                 GatewayTimeouts timeouts) {
  auto session = guardedSession(context, address, code, timeouts);
  if (!session) return Fail(session.error());
  return std::move(session->credentials);
}

Status Bridge::Reach(const platform::Context& context, const platform::HubAddress& address,
                     std::string_view credentials, GatewayTimeouts timeouts) {
  // A security code alone would pair afresh instead of proving anything.
  if (splitCredentials(credentials).size() < 2) return Fail("tradfri: no identity is stored");
  auto session = guardedSession(context, address, credentials, timeouts);
  if (!session) return Fail(session.error());
  return {};
}

Status Bridge::Run(const platform::Context& context, EventBus& bus) {
  auto session = guardedSession(context, address, credentials, options.timeouts);
  if (!session) return Fail(session.error());
  bus.RunEvent(std::make_shared<events::DeviceConnected>(id));
  {
    std::lock_guard lock(mx);
    internalMap.clear();
    nameMap.clear();
    stateMap.clear();
    toSend.clear();
    queued.clear();
    polling = true;
    pollNow = true;
    ended = false;
  }
  run(*this, std::move(session->gateway), context, bus).Serve();
  return {};
}

void Bridge::Desire(std::span<const hub::DesiredState> states) {
  bool changed = false;
  {
    std::lock_guard lock(mx);
    for (const hub::DesiredState& entry : states) {
      const std::string& lightID = entry.id;
      const device::State& state = entry.state;
      if (forgotten.Contains(lightID)) continue;
      auto [slot, added] = stateMap.try_emplace(lightID, state);
      if (!added) {
        if (slot->second == state) continue;
        slot->second = state;
      }
      if (queued.insert(lightID).second) toSend.push_back(lightID);
      changed = true;
    }
  }
  if (changed) wake.notify_all();
}

void Bridge::Forget(const std::string& deviceID, EventBus& bus) {
  forgotten.Forget(deviceID);
  {
    std::lock_guard lock(mx);
    internalMap.erase(deviceID);
    nameMap.erase(deviceID);
    stateMap.erase(deviceID);
    dequeue(deviceID);
  }
  bus.RunEvent(hub::KeptOutLog(deviceID));
}

void Bridge::dequeue(const std::string& lightID) {
  if (queued.erase(lightID) == 0) return;
  std::erase(toSend, lightID);
}

void Bridge::run::Serve() {
  // The end of the context wakes the run wherever it waits.
  const auto woken = context.OnCancel([this] {
    {
      std::lock_guard lock(bridge.mx);
      bridge.ended = true;
    }
    bridge.wake.notify_all();
  });
  std::unique_lock lock(bridge.mx);
  for (;;) {
    const auto due = [this] {
      return bridge.ended || bridge.pollNow || !bridge.toSend.empty() ||
             (bridge.polling && platform::Clock::now() >= bridge.nextPoll);
    };
    if (bridge.polling) {
      bridge.wake.wait_until(lock, bridge.nextPoll, due);
    } else {
      bridge.wake.wait(lock, due);
    }
    if (bridge.ended) return;
    if (bridge.pollNow || (bridge.polling && platform::Clock::now() >= bridge.nextPoll)) {
      bridge.pollNow = false;
      lock.unlock();
      guarded([this] { poll(); });
      lock.lock();
      bridge.nextPoll = platform::Clock::now() + bridge.options.pollInterval;
      continue;
    }
    if (bridge.toSend.empty()) continue;
    const std::string lightID = bridge.toSend.front();
    bridge.dequeue(lightID);
    lock.unlock();
    guarded([&] { send(lightID); });
    lock.lock();
  }
}

template <typename Work>
void Bridge::run::guarded(Work&& work) {
  // A failure of the run's own (memory, threads) ends that piece of work, not the process.
  try {
    work();
  } catch (const std::exception& failure) {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(bridge.id, failure.what()));
  }
}

void Bridge::run::poll() {
  auto devices = client->ListDevices(context);
  if (!devices) {
    if (context.Done()) return;
    bus.RunEvent(std::make_shared<events::DeviceFailed>(
        bridge.id, std::string(kListFailedText) + devices.error().Text()));
    std::lock_guard lock(bridge.mx);
    bridge.polling = false;
    return;
  }
  bridge.Answered();
  // A forgotten light the gateway no longer lists is new when it comes back.
  std::set<std::string> listed;
  for (const ListedDevice& device : *devices) listed.insert(LightID(bridge.id, device.number));
  bridge.forgotten.ReleaseAbsent([&](const std::string& id) { return listed.contains(id); });
  for (const ListedDevice& device : *devices) {
    if (!device.record.light) continue;
    const std::string lightID = LightID(bridge.id, device.number);
    if (bridge.forgotten.Contains(lightID)) continue;
    const device::State reported = ReportedState(*device.record.light);
    bool isNew = false;
    device::State desired;
    {
      std::lock_guard lock(bridge.mx);
      const auto known = bridge.nameMap.find(lightID);
      isNew = known == bridge.nameMap.end() || known->second.empty();
      if (isNew) {
        bridge.internalMap[lightID] = device.number;
        bridge.nameMap[lightID] = device.record.name;
        bridge.stateMap[lightID] = reported;
      }
      desired = bridge.stateMap[lightID];
      bridge.dequeue(lightID);
    }
    if (isNew) {
      bus.RunEvent(std::make_shared<events::DeviceReady>(lightID));
      auto metadata = std::make_shared<events::HardwareMetadata>();
      metadata->ID = lightID;
      metadata->Icon = "lightbulb";
      bus.RunEvent(std::move(metadata));
      bus.RunEvent(lightState(lightID, device.record, reported));
    }
    // The record was read a moment ago in this pass; reading it again would tell nothing new.
    update(lightID, device.number, device.record, desired);
    if (context.Done()) return;
  }
}

void Bridge::run::send(const std::string& lightID) {
  std::optional<std::int64_t> number;
  device::State desired;
  {
    std::lock_guard lock(bridge.mx);
    if (const auto known = bridge.internalMap.find(lightID); known != bridge.internalMap.end()) {
      number = known->second;
    }
    desired = bridge.stateMap[lightID];
  }
  if (!number) {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(lightID, std::string(kReadFailedText)));
    return;
  }
  auto record = client->ReadDevice(context, *number);
  if (!record) {
    if (context.Done()) return;
    bus.RunEvent(std::make_shared<events::DeviceFailed>(lightID, std::string(kReadFailedText)));
    return;
  }
  bridge.Answered();
  update(lightID, *number, *record, desired);
}

void Bridge::run::update(const std::string& lightID, std::int64_t number,
                         const DeviceRecord& record, const device::State& desired) {
  if (!record.light) return;
  const std::optional<std::int64_t>& power = record.light->power;
  const device::State fitted =
      darkness[lightID].Fit(desired, power ? std::optional<bool>(*power > 0) : std::nullopt);
  const UpdatePlan plan = PlanUpdate(*record.light, fitted);
  for (const LightPut& put : plan.puts) {
    if (auto done = client->PutDevice(context, number, put.payload); !done) {
      if (context.Done()) return;
      bus.RunEvent(std::make_shared<events::DeviceFailed>(lightID, UpdateFailedText(put.aspect)));
      return;
    }
  }
  if (plan.report && !plan.puts.empty()) {
    bus.RunEvent(lightState(lightID, record, fitted));
  }
}

}  // namespace quorbel::tradfri
