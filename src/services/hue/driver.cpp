#include "services/hue/driver.h"

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "platform/hub_address.h"

namespace quorbel::hue {

using platform::Context;

namespace {

constexpr std::string_view kDriver = "hue";

}  // namespace

Result<platform::HubAddress> ParseBridgeAddress(std::string_view text) {
  return platform::ParseHubAddress(text, platform::PortRule::Allowed);
}

Service::Service(ServiceOptions options)
    : options(options),
      transport(std::make_shared<Transport>()),
      lifetime(platform::WithCancel(Context::Background())) {}

Service::~Service() { Stop(); }

std::shared_ptr<Service> NewService(ServiceOptions options) {
  return std::make_shared<Service>(options);
}

void Service::Stop() {
  lifetime.cancel();
  tasks.JoinAll();
}

void Service::HandleEvent(EventBus*, const EventPtr&) {}

bool Service::Hears(std::string_view audience) const {
  return audience == commands::kStateBatchAudience;
}

void Service::HandleCommand(EventBus* bus, const CommandPtr& command) {
  if (auto* batch = As<commands::SetStateBatch>(command)) {
    for (const auto& [host, bridge] : bridges) bridge->SetStates(batch->States);
  } else if (auto* single = As<commands::SetState>(command)) {
    auto host = single->Matches(kDriver);
    if (!host) return;
    if (auto it = bridges.find(*host); it != bridges.end()) {
      it->second->SetStates({{single->ID, single->State}});
    }
  } else if (auto* search = As<commands::SearchDevices>(command)) {
    auto host = search->Matches(kDriver);
    if (!host) return;
    auto it = bridges.find(*host);
    if (it == bridges.end()) return;
    // The bridge registered when the command was handled, whatever replaces it later.
    tasks.Start([this, bus, bridge = it->second, id = search->ID] {
      if (Status status = bridge->SearchDevices(options.searchTimeout); !status) {
        bus->RunEvent(
            std::make_shared<const events::Log>(id, std::string(events::LogError), "search_failed",
                                                "Could not search: " + status.error().Text()));
      }
    });
  } else if (auto* connection = As<commands::ConnectDevice>(command)) {
    auto host = connection->Matches(kDriver);
    if (!host) return;
    auto pin = connection->Extras.find(std::string(kCertificatePin));
    connect(*bus, connection->ID, *host, connection->APIKey,
            pin == connection->Extras.end() ? std::string() : pin->second);
  } else if (auto* pairing = As<commands::PairDevice>(command)) {
    auto host = pairing->Matches(kDriver);
    if (!host) return;
    pair(*bus, pairing->ID, *host);
  }
}

void Service::connect(EventBus& bus, const std::string& id, const std::string& host,
                      const std::string& key, const std::string& pin) {
  if (auto address = ParseBridgeAddress(host); !address) {
    bus.RunEvent(std::make_shared<const events::DeviceFailed>(id, address.error().Text()));
    return;
  }
  std::shared_ptr<Bridge> replaced;
  auto client = std::make_shared<Client>(transport, host, key, pin);
  auto bridge = std::make_shared<Bridge>(host, client, platform::WithCancel(lifetime.context));
  {
    std::lock_guard lock(mu);
    if (auto it = bridges.find(host); it != bridges.end()) replaced = it->second;
    bridges[host] = bridge;
  }
  if (replaced) replaced->Cancel();

  tasks.Start([this, &bus, bridge, id] {
    bus.RunEvent(std::make_shared<const events::Log>(
        id, std::string(events::LogInfo), "connecting_device", "Connecting to device..."));
    const Context& retired = bridge->OwnContext();
    while (!retired.Done()) {
      const platform::ContextWithCancel run = platform::WithCancel(retired);
      Status status = bridge->Run(run.context, bus);
      run.cancel();
      // A bridge that was replaced or retired meanwhile reports nothing.
      if (!status && !retired.Done()) {
        const std::string& error = status.error().Text();
        bus.RunEvent(
            std::make_shared<const events::DeviceFailed>(id, fmt::format("Run failed: {}", error)));
        bus.RunEvent(std::make_shared<const events::Log>(
            id, std::string(events::LogError), "connect_failed",
            fmt::format("Could not connect device: {}", error)));
      }
      if (retired.WaitFor(options.reconnectDelay)) return;
    }
  });
}

void Service::pair(EventBus& bus, const std::string& id, const std::string& host) {
  if (auto address = ParseBridgeAddress(host); !address) {
    bus.RunEvent(std::make_shared<const events::DeviceFailed>(id, address.error().Text()));
    return;
  }
  tasks.Start([this, &bus, id, host] {
    const platform::ContextWithCancel limited =
        platform::WithTimeout(lifetime.context, options.pairingLimit);
    Client client(transport, host, "");
    auto key = client.Register(limited.context);
    limited.cancel();
    if (!key) return;
    std::map<std::string, std::string> extras;
    if (std::string pin = client.CertificatePin(); !pin.empty()) {
      extras.emplace(kCertificatePin, std::move(pin));
    }
    auto accepted = std::make_shared<events::DeviceAccepted>();
    accepted->ID = id;
    accepted->APIKey = *key;
    accepted->Extras = extras;
    bus.RunEvent(accepted);
    // Connecting at once: the lights of a bridge whose link button was just pressed appear now,
    // not at the next start.
    auto connection = std::make_shared<commands::ConnectDevice>(id, *key);
    connection->Extras = std::move(extras);
    bus.RunCommand(connection);
  });
}

}  // namespace quorbel::hue
