#include "services/hub/service.h"

#include <vector>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"

namespace quorbel::hub {

using platform::Context;

Service::Service(std::unique_ptr<Driver> driver, ServiceOptions options)
    : driver(std::move(driver)),
      options(options),
      lifetime(platform::WithCancel(Context::Background())) {}

Service::~Service() { Stop(); }

void Service::Stop() {
  lifetime.cancel();
  tasks.JoinAll();
  std::lock_guard lock(mu);
  hubs.clear();
}

void Service::HandleEvent(EventBus*, const EventPtr&) {}

bool Service::Hears(std::string_view audience) const {
  return audience == commands::kStateBatchAudience;
}

MessageTypes Service::Hearing() const {
  return MessageTypes::Only<commands::SetStateBatch, commands::SetState, commands::ConnectDevice,
                            commands::PairDevice, commands::SearchDevices,
                            commands::ForgetDevice>();
}

void Service::HandleCommand(EventBus* bus, const CommandPtr& command) {
  if (const auto* batch = As<commands::SetStateBatch>(command)) {
    desire(batch->States, batch->Urgent);
  } else if (const auto* single = As<commands::SetState>(command)) {
    // Asked for one device alone: somebody's change, not an animation's step.
    if (single->Matches(driver->Kind().driver)) {
      desire({{single->ID, single->State}}, {single->ID});
    }
  } else if (const auto* connecting = As<commands::ConnectDevice>(command)) {
    connect(*bus, *connecting);
  } else if (const auto* pairing = As<commands::PairDevice>(command)) {
    pair(*bus, *pairing);
  } else if (const auto* searching = As<commands::SearchDevices>(command)) {
    search(*bus, *searching);
  } else if (const auto* forgetting = As<commands::ForgetDevice>(command)) {
    forget(*forgetting);
  }
}

std::optional<Hub> Service::hubOf(EventBus& bus, const commands::HubCommand& command,
                                  Operation operation) const {
  const auto address = command.Matches(driver->Kind().driver);
  if (!address) return std::nullopt;
  auto hub = ParseHub(driver->Kind(), *address);
  if (!hub) {
    if (auto text = driver->AddressFailure(operation, hub.error())) {
      bus.RunEvent(std::make_shared<const events::DeviceFailed>(command.ID, std::move(*text)));
    }
    return std::nullopt;
  }
  return std::move(*hub);
}

void Service::desire(const std::map<std::string, device::State>& states,
                     const std::set<std::string>& urgent) const {
  // Each hub's entries are one run of the ordered map, beginning with its ID and ":".
  std::vector<DesiredState> own;
  for (const auto& [id, hub] : hubs) {
    own.clear();
    for (auto it = states.lower_bound(id + ":"); it != states.end() && BelongsTo(it->first, id);
         ++it) {
      own.push_back({it->first, it->second,
                     urgent.contains(it->first) ? Urgency::Person : Urgency::Animation});
    }
    if (!own.empty()) hub.connection->Desire(own);
  }
}

void Service::pair(EventBus& bus, const commands::PairDevice& command) {
  auto hub = hubOf(bus, command, Operation::Pairing);
  if (!hub) return;
  tasks.Start([this, &bus, hub = std::move(*hub), command] {
    driver->Pair(lifetime.context, hub, command, bus);
  });
}

void Service::connect(EventBus& bus, const commands::ConnectDevice& command) {
  auto hub = hubOf(bus, command, Operation::Connecting);
  if (!hub) return;
  const platform::ContextWithCancel own = platform::WithCancel(lifetime.context);
  std::shared_ptr<Connection> connection = driver->NewConnection(*hub, command);
  platform::CancelFunc replaced;
  {
    std::lock_guard lock(mu);
    if (const auto found = hubs.find(hub->id); found != hubs.end()) replaced = found->second.end;
    hubs.insert_or_assign(hub->id, connected{connection, own.cancel, own.context});
  }
  // The replaced connection's runs and searches end; it reports nothing more.
  if (replaced) replaced();
  tasks.Start([this, &bus, id = command.ID, connection, context = own.context] {
    runConnection(bus, id, connection, context);
  });
}

void Service::runConnection(EventBus& bus, const std::string& commandID,
                            const std::shared_ptr<Connection>& connection,
                            const Context& context) const {
  driver->ConnectionStarting(bus, commandID);
  while (!context.Done()) {
    const platform::ContextWithCancel run = platform::WithCancel(context);
    const Status status = connection->Run(run.context, bus);
    run.cancel();
    if (!status && !context.Done()) driver->RunFailed(bus, commandID, status.error());
    if (!options.reconnectPause || context.WaitFor(*options.reconnectPause)) return;
  }
}

void Service::search(EventBus& bus, const commands::SearchDevices& command) {
  if (!command.Matches(driver->Kind().driver)) return;
  if (auto refusal = driver->SearchRefusal()) {
    bus.RunEvent(std::make_shared<const events::DeviceFailed>(command.ID, std::move(*refusal)));
    return;
  }
  auto hub = hubOf(bus, command, Operation::Searching);
  if (!hub) return;
  const auto found = hubs.find(hub->id);
  if (found == hubs.end()) return;
  // The connection registered when the command was handled, whatever replaces it later.
  tasks.Start([&bus, connection = found->second.connection, context = found->second.context,
               id = command.ID] { connection->Search(context, id, bus); });
}

void Service::forget(const commands::ForgetDevice& command) {
  const auto address = AddressIn(driver->Kind(), command.ID);
  if (!address) return;
  auto hub = ParseHub(driver->Kind(), *address);
  if (!hub) return;
  platform::CancelFunc end;
  {
    std::lock_guard lock(mu);
    const auto found = hubs.find(hub->id);
    if (found == hubs.end()) return;
    end = std::move(found->second.end);
    hubs.erase(found);
  }
  end();
}

}  // namespace quorbel::hub
