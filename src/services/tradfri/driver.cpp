#include "services/tradfri/driver.h"

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "platform/coap/coap_client.h"

namespace quorbel::tradfri {

namespace {

void failed(EventBus& bus, const std::string& id, std::string error) {
  bus.RunEvent(std::make_shared<events::DeviceFailed>(id, std::move(error)));
}

class driver final : public hub::Driver {
 public:
  explicit driver(Options options) : options(options) {}

  const hub::HubKind& Kind() const override { return kHubKind; }

  std::optional<std::string> AddressFailure(hub::Operation, const Error& error) const override {
    return error.Text();
  }

  std::optional<std::string> SearchRefusal() const override {
    return std::string(kPairingInstructions);
  }

  void Pair(const platform::Context& context, const hub::Hub& hub,
            const commands::PairDevice& command, EventBus& bus) override {
    auto credentials = Bridge::Pair(context, hub.address, command.APIKey, options.timeouts);
    if (!credentials) {
      failed(bus, command.ID, credentials.error().Text());
      return;
    }
    auto accepted = std::make_shared<events::DeviceAccepted>();
    accepted->ID = hub.id;
    accepted->APIKey = *credentials;
    bus.RunEvent(std::move(accepted));
    // The lights appear now, as a ConnectDevice with the new credentials at the next start would
    // show them.
    bus.RunCommand(std::make_shared<commands::ConnectDevice>(hub.id, std::move(*credentials)));
  }

  // A gateway takes only the identities it issued itself.
  Status SameHub(const platform::Context& context, const hub::Hub& at,
                 const commands::ConnectDevice& stored) override {
    return Bridge::Reach(context, at.address, stored.APIKey, options.timeouts);
  }

  std::shared_ptr<hub::Connection> NewConnection(const hub::Hub& hub,
                                                 const commands::ConnectDevice& command) override {
    return std::make_shared<Bridge>(hub.id, hub.address, command.APIKey, options);
  }

  void RunFailed(EventBus& bus, const std::string& commandID, const Error& error) const override {
    failed(bus, commandID, error.Text());
  }

 private:
  const Options options;
};

}  // namespace

std::shared_ptr<Service> NewService(Options options) {
  platform::coap::Initialize();
  return std::make_shared<Service>(std::make_unique<driver>(options), hub::ServiceOptions{});
}

}  // namespace quorbel::tradfri
