#include "services/tradfri/bridge.h"

#include <exception>
#include <random>
#include <system_error>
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

Result<Session> openSession(const platform::Context& context, const GatewayAddress& address,
                            std::string_view credentials, const GatewayTimeouts& timeouts) {
  const std::vector<std::string_view> parts = splitCredentials(credentials);
  if (parts.size() >= 2) {
    auto gateway = Gateway::Open(context, address.address, std::string(parts[0]),
                                 std::string(parts[1]), timeouts);
    if (!gateway) return Fail(gateway.error());
    return Session{std::move(*gateway), fmt::format("{}:{}", parts[0], parts[1])};
  }
  if (parts[0].empty()) return Fail("tradfri: no security code given");
  auto pairing = Gateway::Open(context, address.address, std::string(kPairingIdentity),
                               std::string(parts[0]), timeouts);
  if (!pairing) return Fail(pairing.error());
  const std::string identity = newIdentity();
  auto key = (*pairing)->ExchangeKey(context, identity);
  if (!key) return Fail(key.error());
  pairing->reset();
  // The pairing identity may do nothing but trade keys; the lights are reached as the new one.
  auto gateway = Gateway::Open(context, address.address, identity, *key, timeouts);
  if (!gateway) return Fail(gateway.error());
  return Session{std::move(*gateway), identity + ":" + *key};
}

std::shared_ptr<events::HardwareState> lightState(const std::string& lightID,
                                                  const std::string& name,
                                                  const device::State& state) {
  auto event = std::make_shared<events::HardwareState>();
  event->ID = lightID;
  event->InternalName = name;
  event->SupportFlags =
      device::SupportFlags::Power | device::SupportFlags::Intensity | device::SupportFlags::Color;
  event->ColorFlags = device::ColorFlags::XY;
  event->State = state;
  return event;
}

}  // namespace

Result<std::shared_ptr<Bridge>> Bridge::Connect(const GatewayAddress& address,
                                                std::string_view credentials, EventBus& bus,
                                                BridgeOptions options) {
  // Whatever escapes the gateway client ends this connection attempt, never the process.
  try {
    auto session = openSession(options.context, address, credentials, options.timeouts);
    if (!session) return Fail(session.error());
    return std::shared_ptr<Bridge>(new Bridge(address.id, std::move(session->credentials),
                                              std::move(session->gateway), bus,
                                              std::move(options)));
  } catch (const std::system_error& abort) {
    return Fail(Error(abort.what()).Wrap("panik:"));
  } catch (const std::exception& abort) {
    return Fail(abort.what());
  }
}

Bridge::Bridge(std::string id, std::string newCredentials, std::unique_ptr<Gateway> client,
               EventBus& bus, BridgeOptions options)
    : id(std::move(id)),
      newCredentials(std::move(newCredentials)),
      options(std::move(options)),
      bus(bus),
      life(platform::WithCancel(this->options.context)),
      client(std::move(client)) {
  thread = std::jthread([this] { run(); });
}

Bridge::~Bridge() { Stop(); }

void Bridge::Stop() {
  {
    std::lock_guard lock(mx);
    stopping = true;
  }
  wake.notify_all();
  life.cancel();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void Bridge::Listen() {
  {
    std::lock_guard lock(mx);
    internalMap.clear();
    nameMap.clear();
    stateMap.clear();
    toSend.clear();
    queued.clear();
    polling = true;
    pollNow = true;
  }
  wake.notify_all();
}

void Bridge::Desire(const std::string& lightID, const device::State& state) {
  {
    std::lock_guard lock(mx);
    auto [slot, added] = stateMap.try_emplace(lightID, state);
    if (!added) {
      if (slot->second == state) return;
      slot->second = state;
    }
    if (queued.insert(lightID).second) toSend.push_back(lightID);
  }
  wake.notify_all();
}

void Bridge::dequeue(const std::string& lightID) {
  if (queued.erase(lightID) == 0) return;
  std::erase(toSend, lightID);
}

void Bridge::run() {
  // The end of the context (the service's, or Stop's) wakes the thread wherever it waits.
  const auto woken = life.context.OnCancel([this] {
    {
      std::lock_guard lock(mx);
      stopping = true;
    }
    wake.notify_all();
  });
  std::unique_lock lock(mx);
  for (;;) {
    const auto due = [this] {
      return stopping || pollNow || !toSend.empty() ||
             (polling && platform::Clock::now() >= nextPoll);
    };
    if (polling) {
      wake.wait_until(lock, nextPoll, due);
    } else {
      wake.wait(lock, due);
    }
    if (stopping) return;
    if (pollNow || (polling && platform::Clock::now() >= nextPoll)) {
      pollNow = false;
      lock.unlock();
      guarded([this] { poll(); });
      lock.lock();
      nextPoll = platform::Clock::now() + options.pollInterval;
      continue;
    }
    if (toSend.empty()) continue;
    const std::string lightID = toSend.front();
    dequeue(lightID);
    lock.unlock();
    guarded([&] { send(lightID); });
    lock.lock();
  }
}

template <typename Work>
void Bridge::guarded(Work&& work) {
  // A failure of the thread's own (memory, threads) ends that piece of work, not the process.
  try {
    work();
  } catch (const std::exception& failure) {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(id, failure.what()));
  }
}

void Bridge::poll() {
  auto devices = client->ListDevices(life.context);
  if (!devices) {
    if (life.context.Done()) return;
    bus.RunEvent(std::make_shared<events::DeviceFailed>(
        id, std::string(kListFailedText) + devices.error().Text()));
    std::lock_guard lock(mx);
    polling = false;
    return;
  }
  for (const ListedDevice& device : *devices) {
    if (!device.record.light) continue;
    const std::string lightID = LightID(id, device.number);
    const device::State reported = ReportedState(*device.record.light);
    bool isNew = false;
    device::State desired;
    {
      std::lock_guard lock(mx);
      const auto known = nameMap.find(lightID);
      isNew = known == nameMap.end() || known->second.empty();
      if (isNew) {
        internalMap[lightID] = device.number;
        nameMap[lightID] = device.record.name;
        stateMap[lightID] = reported;
      }
      desired = stateMap[lightID];
      dequeue(lightID);
    }
    if (isNew) {
      bus.RunEvent(std::make_shared<events::DeviceReady>(lightID));
      auto metadata = std::make_shared<events::HardwareMetadata>();
      metadata->ID = lightID;
      metadata->Icon = "lightbulb";
      bus.RunEvent(std::move(metadata));
      bus.RunEvent(lightState(lightID, device.record.name, reported));
    }
    // The record was read a moment ago in this pass; reading it again would tell nothing new.
    update(lightID, device.number, device.record, desired);
    if (life.context.Done()) return;
  }
}

void Bridge::send(const std::string& lightID) {
  std::optional<std::int64_t> number;
  device::State desired;
  {
    std::lock_guard lock(mx);
    if (const auto known = internalMap.find(lightID); known != internalMap.end()) {
      number = known->second;
    }
    desired = stateMap[lightID];
  }
  if (!number) {
    bus.RunEvent(std::make_shared<events::DeviceFailed>(lightID, std::string(kReadFailedText)));
    return;
  }
  auto record = client->ReadDevice(life.context, *number);
  if (!record) {
    if (life.context.Done()) return;
    bus.RunEvent(std::make_shared<events::DeviceFailed>(lightID, std::string(kReadFailedText)));
    return;
  }
  update(lightID, *number, *record, desired);
}

void Bridge::update(const std::string& lightID, std::int64_t number, const DeviceRecord& record,
                    const device::State& desired) {
  if (!record.light) return;
  const UpdatePlan plan = PlanUpdate(*record.light, desired);
  for (const LightPut& put : plan.puts) {
    if (auto done = client->PutDevice(life.context, number, put.payload); !done) {
      if (life.context.Done()) return;
      bus.RunEvent(std::make_shared<events::DeviceFailed>(lightID, UpdateFailedText(put.aspect)));
      return;
    }
  }
  if (plan.report && !plan.puts.empty()) {
    bus.RunEvent(lightState(lightID, record.name, desired));
  }
}

}  // namespace quorbel::tradfri
