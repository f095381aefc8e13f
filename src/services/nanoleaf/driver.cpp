#include "services/nanoleaf/driver.h"

#include <atomic>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"
#include "events/hardware_events.h"

namespace quorbel::nanoleaf {

namespace {

constexpr std::string_view kDriver = "nanoleaf";
constexpr std::chrono::seconds kPairingLimit{5};
constexpr std::chrono::seconds kRetryPause{5};

void emitFailure(EventBus& bus, const std::string& id, std::string_view what, const Error& error) {
  bus.RunEvent(
      std::make_shared<events::DeviceFailed>(id, fmt::format("{} failed: {}", what, error.Text())));
}

// The checked address of a command meant for this driver; nothing for a command meant for
// another one, or (after a DeviceFailed) for an address that must not reach a request.
std::optional<platform::HubAddress> addressOf(EventBus& bus, const commands::HubCommand& command,
                                              std::string_view what) {
  const auto host = command.Matches(kDriver);
  if (!host) return std::nullopt;
  auto address = ParseControllerAddress(*host);
  if (!address) {
    emitFailure(bus, command.ID, what, address.error());
    return std::nullopt;
  }
  return *address;
}

}  // namespace

Result<platform::HubAddress> ParseControllerAddress(std::string_view text) {
  auto address = platform::ParseHubAddress(text, platform::PortRule::Refused);
  if (address && !address->IsIPLiteral()) {
    // The panel stream and the touch events need an address the sockets can take.
    return Fail(fmt::format("invalid hub address \"{}\": not an IP address", text));
  }
  return address;
}

Result<Discovery> Discover(const platform::Context& context, platform::http::Client& client,
                           const platform::HubAddress& address, Registration registration) {
  Discovery discovery;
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
    discovery.info = std::move(*info);
  }
  if (registration == Registration::IdentifyOnly) return discovery;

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
  discovery.token = std::move(token->Token);
  return discovery;
}

struct Service::task {
  std::thread thread;
  std::atomic<bool> done{false};
};

Service::Service(platform::http::ClientOptions clientOptions)
    : client(std::move(clientOptions)),
      lifetime(platform::WithCancel(platform::Context::Background())) {}

Service::~Service() { Stop(); }

std::shared_ptr<Service> NewService() { return std::make_shared<Service>(); }

void Service::Stop() {
  lifetime.cancel();
  for (;;) {
    std::vector<std::unique_ptr<task>> ending;
    {
      const std::lock_guard lock(tasksMu);
      ending.swap(tasks);
    }
    if (ending.empty()) return;
    for (auto& ended : ending) ended->thread.join();
  }
}

void Service::startTask(std::function<void()> run) {
  const std::lock_guard lock(tasksMu);
  std::erase_if(tasks, [](const std::unique_ptr<task>& t) {
    if (!t->done.load()) return false;
    t->thread.join();
    return true;
  });
  auto started = std::make_unique<task>();
  task* own = started.get();
  own->thread = std::thread([own, run = std::move(run)] {
    run();
    own->done.store(true);
  });
  tasks.push_back(std::move(started));
}

void Service::HandleEvent(EventBus*, const EventPtr&) {}

bool Service::Hears(std::string_view audience) const {
  return audience == commands::kStateBatchAudience;
}

void Service::HandleCommand(EventBus* bus, const CommandPtr& command) {
  if (const auto* batch = As<commands::SetStateBatch>(command)) {
    for (const auto& [host, bridge] : bridges) bridge->UpdateBatch(*batch);
  } else if (const auto* single = As<commands::SetState>(command)) {
    setState(*single);
  } else if (const auto* searching = As<commands::SearchDevices>(command)) {
    search(*bus, *searching);
  } else if (const auto* connecting = As<commands::ConnectDevice>(command)) {
    connect(*bus, *connecting);
  } else if (const auto* pairing = As<commands::PairDevice>(command)) {
    pair(*bus, *pairing);
  }
}

void Service::setState(const commands::SetState& command) {
  if (!command.Matches(kDriver)) return;
  // By the whole "nanoleaf:<host>:" prefix rather than by the text up to the next ":", which
  // for an IPv6 host would be only its first group.
  for (const auto& [host, bridge] : bridges) {
    if (command.ID.starts_with(ControllerID(host) + ":")) bridge->Update(command.ID, command.State);
  }
}

void Service::search(EventBus& bus, const commands::SearchDevices& command) {
  const auto address = addressOf(bus, command, "Search");
  if (!address) return;
  const auto found = bridges.find(*command.Matches(kDriver));
  if (found == bridges.end()) return;
  startTask([&bus, bridge = found->second, id = command.ID, context = lifetime.context] {
    auto added = bridge->Refresh(context);
    if (!added) {
      emitFailure(bus, id, "Search", added.error());
      return;
    }
    if (added->empty()) return;
    bus.RunEvents(bridge->HardwareEvents());
    for (const std::string& panel : *added)
      bus.RunEvent(std::make_shared<events::DeviceReady>(panel));
  });
}

void Service::connect(EventBus& bus, const commands::ConnectDevice& command) {
  const auto address = addressOf(bus, command, "Run");
  if (!address) return;
  const std::string host = *command.Matches(kDriver);
  if (const auto running = cancels.find(host); running != cancels.end()) running->second();
  const auto connection = platform::WithCancel(lifetime.context);
  auto bridge = std::make_shared<Bridge>(host, *address, command.APIKey, client);
  bridges[host] = bridge;
  cancels[host] = connection.cancel;
  startTask([&bus, bridge, id = command.ID, context = connection.context] {
    while (!context.Done()) {
      const auto run = platform::WithCancel(context);
      const Status status = bridge->Run(run.context, bus);
      run.cancel();
      // A run that ended because its bridge was replaced or the service stopped is no failure.
      if (!status && !context.Done()) emitFailure(bus, id, "Run", status.error());
      if (context.WaitFor(kRetryPause)) return;
    }
  });
}

void Service::pair(EventBus& bus, const commands::PairDevice& command) {
  const auto address = addressOf(bus, command, "Pairing");
  if (!address) return;
  startTask([this, &bus, address = *address, id = command.ID] {
    const auto limited = platform::WithTimeout(lifetime.context, kPairingLimit);
    auto discovery = Discover(limited.context, client, address, Registration::ObtainToken);
    limited.cancel();
    if (!discovery) {
      emitFailure(bus, id, "Pairing", discovery.error());
      return;
    }
    auto accepted = std::make_shared<events::DeviceAccepted>();
    accepted->ID = id;
    accepted->APIKey = discovery->token;
    bus.RunEvent(std::move(accepted));

    auto metadata = std::make_shared<events::HardwareMetadata>();
    metadata->ID = id;
    metadata->Icon = "bridge";
    metadata->SerialNumber = discovery->info.SerialNumber;
    metadata->FirmwareVersion =
        fmt::format("{}; {}; {}", discovery->info.FirmwareVersion,
                    discovery->info.BootloaderVersion, discovery->info.HardwareVersion);
    bus.RunEvent(std::move(metadata));

    // The panels appear now rather than after the next restart's replay of the credentials.
    bus.RunCommand(std::make_shared<commands::ConnectDevice>(id, std::move(discovery->token)));
  });
}

}  // namespace quorbel::nanoleaf
