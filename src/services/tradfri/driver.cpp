#include "services/tradfri/driver.h"

#include "commands/device_commands.h"
#include "events/device_events.h"
#include "platform/coap/coap_client.h"

namespace quorbel::tradfri {

namespace {

void fail(EventBus& bus, const std::string& id, std::string error) {
  bus.RunEvent(std::make_shared<events::DeviceFailed>(id, std::move(error)));
}

// The gateway address of a command naming this driver, or nothing with the command failed.
std::optional<GatewayAddress> checkedAddress(EventBus& bus, const commands::HubCommand& command) {
  const auto text = command.Matches(kDriver);
  if (!text) return std::nullopt;
  auto address = ParseGatewayAddress(*text);
  if (!address) {
    fail(bus, command.ID, address.error().Text());
    return std::nullopt;
  }
  return std::move(*address);
}

}  // namespace

Service::Service(Options options) : options(std::move(options)) {}

Service::~Service() { Stop(); }

void Service::Stop() {
  std::map<std::string, std::shared_ptr<Bridge>> stopped;
  {
    std::lock_guard lock(mu);
    stopped.swap(bridges);
  }
  for (auto& [id, bridge] : stopped) bridge->Stop();
}

void Service::HandleEvent(EventBus*, const EventPtr&) {}

bool Service::Hears(std::string_view audience) const {
  return audience == commands::kStateBatchAudience;
}

void Service::HandleCommand(EventBus* bus, const CommandPtr& command) {
  std::lock_guard lock(mu);
  if (const auto* search = As<commands::SearchDevices>(command)) {
    if (search->Matches(kDriver)) fail(*bus, search->ID, std::string(kPairingInstructions));
  } else if (const auto* pairing = As<commands::PairDevice>(command)) {
    if (const auto address = checkedAddress(*bus, *pairing)) {
      pair(*bus, pairing->ID, *address, pairing->APIKey);
    }
  } else if (const auto* connecting = As<commands::ConnectDevice>(command)) {
    if (const auto address = checkedAddress(*bus, *connecting)) {
      connect(*bus, connecting->ID, *address, connecting->APIKey);
    }
  } else if (const auto* state = As<commands::SetState>(command)) {
    if (!state->Matches(kDriver)) return;
    if (Bridge* bridge = bridgeOf(state->ID)) bridge->Desire(state->ID, state->State);
  } else if (const auto* batch = As<commands::SetStateBatch>(command)) {
    for (const auto& [deviceID, desired] : batch->States) {
      if (!deviceID.starts_with(kDriver)) continue;
      if (Bridge* bridge = bridgeOf(deviceID)) bridge->Desire(deviceID, desired);
    }
  }
}

void Service::pair(EventBus& bus, const std::string& commandID, const GatewayAddress& address,
                   const std::string& code) {
  auto bridge = Bridge::Connect(address, code, bus, options);
  if (!bridge) {
    fail(bus, commandID, bridge.error().Text());
    return;
  }
  std::shared_ptr<Bridge>& slot = bridges[address.id];
  // A gateway paired again replaces its bridge; the old one's thread must not poll on beside it.
  if (slot) slot->Stop();
  slot = std::move(*bridge);
  auto accepted = std::make_shared<events::DeviceAccepted>();
  accepted->ID = slot->ID();
  accepted->APIKey = slot->NewCredentials();
  bus.RunEvent(std::move(accepted));
  // Connected at once, as a ConnectDevice with the new credentials would, so that the lights
  // appear without waiting for the next start.
  bus.RunEvent(std::make_shared<events::DeviceConnected>(slot->ID()));
  slot->Listen();
}

void Service::connect(EventBus& bus, const std::string& commandID, const GatewayAddress& address,
                      const std::string& credentials) {
  // Looked up by the normalised ID, under which pairing stored it: "tradfri:<host>" and
  // "tradfri:<host>:5684" are one gateway with one bridge.
  std::shared_ptr<Bridge>& slot = bridges[address.id];
  if (!slot) {
    auto bridge = Bridge::Connect(address, credentials, bus, options);
    if (!bridge) {
      bridges.erase(address.id);
      fail(bus, commandID, bridge.error().Text());
      return;
    }
    slot = std::move(*bridge);
  }
  bus.RunEvent(std::make_shared<events::DeviceConnected>(slot->ID()));
  slot->Listen();
}

Bridge* Service::bridgeOf(const std::string& deviceID) {
  const auto id = FindGatewayID(
      deviceID, [this](const std::string& prefix) { return bridges.contains(prefix); });
  return id ? bridges.at(*id).get() : nullptr;
}

std::shared_ptr<Service> NewService(Options options) {
  platform::coap::Initialize();
  return std::make_shared<Service>(std::move(options));
}

}  // namespace quorbel::tradfri
