#include "services/hue/driver.h"

#include <algorithm>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "services/hue/bridge.h"
#include "services/hue/client.h"

namespace quorbel::hue {

namespace {

// The hub's address as its ID carries it ("hue:<this>").
std::string hostOf(const hub::Hub& hub) { return hub.id.substr(kHubKind.driver.size() + 1); }

class driver final : public hub::Driver {
 public:
  explicit driver(ServiceOptions options)
      : options(options), transport(std::make_shared<Transport>()) {}

  const hub::HubKind& Kind() const override { return kHubKind; }

  // A search of a bridge that is not connected is ignored, whatever its address.
  std::optional<std::string> AddressFailure(hub::Operation operation,
                                            const Error& error) const override {
    if (operation == hub::Operation::Searching) return std::nullopt;
    return error.Text();
  }

  // A bridge that never grants a key within the limit says nothing.
  void Pair(const platform::Context& context, const hub::Hub& hub,
            const commands::PairDevice& command, EventBus& bus) override {
    const platform::ContextWithCancel limited =
        platform::WithTimeout(context, options.pairingLimit);
    Client client(transport, hostOf(hub), "");
    auto registered = client.Register(limited.context);
    limited.cancel();
    if (!registered) return;
    std::map<std::string, std::string> extras;
    if (std::string pin = client.CertificatePin(); !pin.empty()) {
      extras.emplace(kCertificatePin, std::move(pin));
    }
    if (!registered->ClientKey.empty()) extras.emplace(kClientKey, registered->ClientKey);
    const std::string& key = registered->ApplicationKey;
    auto accepted = std::make_shared<events::DeviceAccepted>();
    accepted->ID = command.ID;
    accepted->APIKey = key;
    accepted->Extras = extras;
    bus.RunEvent(accepted);
    // Connecting at once: the lights of a bridge whose link button was just pressed appear now,
    // not at the next start.
    auto connection = std::make_shared<commands::ConnectDevice>(command.ID, key);
    connection->Extras = std::move(extras);
    bus.RunCommand(connection);
  }

  // The pinned certificate proves the bridge, and the stored key that it is paired with it.
  Status SameHub(const platform::Context& context, const hub::Hub& at,
                 const commands::ConnectDevice& stored) override {
    const auto pin = stored.Extras.find(std::string(kCertificatePin));
    if (pin == stored.Extras.end() || pin->second.empty()) {
      return Fail("no certificate of the bridge is recorded to prove it");
    }
    Client client(transport, hostOf(at), stored.APIKey, pin->second);
    auto resources = client.AllResources(context);
    if (!resources) return Fail(resources.error());
    return {};
  }

  std::shared_ptr<hub::Connection> NewConnection(const hub::Hub& hub,
                                                 const commands::ConnectDevice& command) override {
    auto extra = [&](std::string_view name) {
      const auto found = command.Extras.find(std::string(name));
      return found == command.Extras.end() ? std::string() : found->second;
    };
    auto client =
        std::make_shared<Client>(transport, hostOf(hub), command.APIKey, extra(kCertificatePin));
    const int frames = std::clamp(options.streamFramesPerSecond, 1, kMostFramesPerSecond);
    return std::make_shared<Bridge>(
        hostOf(hub), std::move(client),
        BridgeOptions{options.searchTimeout, options.lightRequestsPerSecond,
                      options.groupRequestsPerSecond, extra(kClientKey),
                      std::chrono::milliseconds(1000 / frames)});
  }

  void ConnectionStarting(EventBus& bus, const std::string& commandID) const override {
    bus.RunEvent(std::make_shared<const events::Log>(
        commandID, std::string(events::LogInfo), "connecting_device", "Connecting to device..."));
  }

  std::string ProblemOf(const Error& error) const override {
    if (error.Is(ErrCertificateChanged)) return "certificate_changed";
    return hub::Driver::ProblemOf(error);
  }

  void RunFailed(EventBus& bus, const std::string& commandID, const Error& error) const override {
    bus.RunEvent(std::make_shared<const events::DeviceFailed>(
        commandID, fmt::format("Run failed: {}", error.Text())));
    bus.RunEvent(std::make_shared<const events::Log>(
        commandID, std::string(events::LogError), "connect_failed",
        fmt::format("Could not connect device: {}", error.Text())));
  }

 private:
  const ServiceOptions options;
  const std::shared_ptr<Transport> transport;
};

}  // namespace

std::shared_ptr<Service> NewService(ServiceOptions options) {
  return std::make_shared<Service>(
      std::make_unique<driver>(options),
      hub::ServiceOptions{.reconnect =
                              hub::Reconnect{options.reconnectDelay, options.reconnectDelay}});
}

}  // namespace quorbel::hue
