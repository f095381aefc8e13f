#include "services/nanoleaf/driver.h"

#include <chrono>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "services/nanoleaf/records.h"

namespace quorbel::nanoleaf {

namespace {

constexpr std::chrono::seconds kPairingLimit{5};
// The longest wait for a "device_info" answer: a host that never answers must not hold pairing.
constexpr std::chrono::seconds kDeviceInfoLimit{5};
// A controller that does not answer is tried again less and less often.
constexpr std::chrono::seconds kRetryPause{5};
constexpr std::chrono::seconds kLongestRetryPause{60};

struct discovery {
  std::string token;
  DeviceInfo info;
};

// Identifies the controller at `address` by its "device_info" and obtains a token (the
// controller issues one only while its pairing mode is on). A refusal reads as the answer's
// status line ("403 Forbidden").
Result<discovery> discover(const platform::Context& context, platform::http::Client& client,
                           const platform::HubAddress& address) {
  discovery found;
  {
    const auto limited = platform::WithTimeout(context, kDeviceInfoLimit);
    platform::http::Request request;
    request.url = fmt::format("http://{}/device_info", address.URLHost());
    auto response = client.Send(limited.context, request);
    limited.cancel();
    if (!response) return Fail(response.error());
    auto info = DecodeDeviceInfo(response->body);
    if (!info) return Fail(info.error());
    if (info->ModelNumber.empty()) return Fail(ErrUnexpectedResponse);
    found.info = std::move(*info);
  }
  platform::http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://{}:{}/api/v1/new/", address.URLHost(), kHTTPPort);
  auto response = client.Send(context, request);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Fail(response->statusLine);
  auto token = DecodeTokenResponse(response->body);
  if (!token) return Fail(token.error());
  // An empty token would be stored and replayed as if pairing had worked.
  if (token->Token.empty()) return Fail(ErrUnexpectedResponse);
  found.token = std::move(token->Token);
  return found;
}

void failed(EventBus& bus, const std::string& id, std::string_view what, const Error& error) {
  bus.RunEvent(
      std::make_shared<events::DeviceFailed>(id, fmt::format("{} failed: {}", what, error.Text())));
}

class driver final : public hub::Driver {
 public:
  explicit driver(platform::http::ClientOptions clientOptions) : client(std::move(clientOptions)) {}

  const hub::HubKind& Kind() const override { return kHubKind; }

  std::optional<std::string> AddressFailure(hub::Operation operation,
                                            const Error& error) const override {
    return fmt::format("{} failed: {}", what(operation), error.Text());
  }

  void Pair(const platform::Context& context, const hub::Hub& hub,
            const commands::PairDevice& command, EventBus& bus) override {
    const auto limited = platform::WithTimeout(context, kPairingLimit);
    auto found = discover(limited.context, client, hub.address);
    limited.cancel();
    if (!found) {
      failed(bus, command.ID, what(hub::Operation::Pairing), found.error());
      return;
    }
    auto accepted = std::make_shared<events::DeviceAccepted>();
    accepted->ID = command.ID;
    accepted->APIKey = found->token;
    bus.RunEvent(std::move(accepted));

    auto metadata = std::make_shared<events::HardwareMetadata>();
    metadata->ID = command.ID;
    metadata->Icon = "bridge";
    metadata->SerialNumber = found->info.SerialNumber;
    metadata->FirmwareVersion =
        fmt::format("{}; {}; {}", found->info.FirmwareVersion, found->info.BootloaderVersion,
                    found->info.HardwareVersion);
    bus.RunEvent(std::move(metadata));

    // The panels appear now rather than after the next restart's replay of the credentials.
    bus.RunCommand(std::make_shared<commands::ConnectDevice>(command.ID, std::move(found->token)));
  }

  // A controller takes only the tokens it issued itself.
  Status SameHub(const platform::Context& context, const hub::Hub& at,
                 const commands::ConnectDevice& stored) override {
    const Bridge bridge(at.id.substr(kHubKind.driver.size() + 1), at.address, stored.APIKey,
                        client);
    auto overview = bridge.Overview(context);
    if (!overview) return Fail(overview.error());
    return {};
  }

  std::shared_ptr<hub::Connection> NewConnection(const hub::Hub& hub,
                                                 const commands::ConnectDevice& command) override {
    return std::make_shared<Bridge>(hub.id.substr(kHubKind.driver.size() + 1), hub.address,
                                    command.APIKey, client);
  }

  void RunFailed(EventBus& bus, const std::string& commandID, const Error& error) const override {
    failed(bus, commandID, what(hub::Operation::Connecting), error);
  }

 private:
  static std::string_view what(hub::Operation operation) {
    switch (operation) {
      case hub::Operation::Pairing:
        return "Pairing";
      case hub::Operation::Connecting:
        return "Run";
      case hub::Operation::Searching:
        return "Search";
    }
    return "Run";
  }

  platform::http::Client client;
};

}  // namespace

std::shared_ptr<Service> NewService(platform::http::ClientOptions clientOptions) {
  return std::make_shared<Service>(
      std::make_unique<driver>(std::move(clientOptions)),
      hub::ServiceOptions{.reconnect = hub::Reconnect{kRetryPause, kLongestRetryPause}});
}

}  // namespace quorbel::nanoleaf
