#include "services/hub/service.h"

#include <vector>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/device_events.h"

namespace quorbel::hub {

using platform::Context;

namespace {

std::chrono::system_clock::time_point wallTime(Clock::time_point steady) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(steady - Clock::now());
}

}  // namespace

Service::Service(std::unique_ptr<Driver> driver, ServiceOptions options)
    : driver(std::move(driver)),
      options(options),
      lifetime(platform::WithCancel(Context::Background())),
      looking(options.statusPeriod, lifetime.context) {}

Service::~Service() { Stop(); }

void Service::Stop() {
  lifetime.cancel();
  looking.Stop();
  tasks.JoinAll();
  std::lock_guard lock(mu);
  hubs.clear();
}

void Service::HandleEvent(EventBus*, const EventPtr& event) {
  if (const auto* hubMoved = As<events::HubMoved>(event)) moved(*hubMoved);
}

bool Service::Hears(std::string_view audience) const {
  return audience == commands::kStateBatchAudience;
}

MessageTypes Service::Hearing() const {
  return MessageTypes::Only<commands::SetStateBatch, commands::SetState, commands::ConnectDevice,
                            commands::PairDevice, commands::SearchDevices, commands::ForgetDevice,
                            commands::MoveHub, events::HubMoved>();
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
    forget(*bus, *forgetting);
  } else if (const auto* moving = As<commands::MoveHub>(command)) {
    move(*bus, *moving);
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
  startLooking(bus);
  const platform::ContextWithCancel own = platform::WithCancel(lifetime.context);
  connected slot{driver->NewConnection(*hub, command),
                 own.cancel,
                 own.context,
                 std::make_shared<status>(),
                 std::make_shared<std::atomic<bool>>(false),
                 std::make_shared<const commands::ConnectDevice>(command)};
  platform::CancelFunc replaced;
  {
    std::lock_guard lock(mu);
    if (const auto found = hubs.find(hub->id); found != hubs.end()) replaced = found->second.end;
    hubs.insert_or_assign(hub->id, slot);
  }
  // The replaced connection's runs and searches end; it reports nothing more.
  if (replaced) replaced();
  tasks.Start([this, &bus, id = command.ID, hubID = hub->id, slot = std::move(slot)] {
    runConnection(bus, id, hubID, slot);
  });
}

void Service::runConnection(EventBus& bus, const std::string& commandID, const std::string& hubID,
                            const connected& slot) const {
  const Context& context = slot.context;
  driver->ConnectionStarting(bus, commandID);
  std::chrono::nanoseconds pause =
      options.reconnect ? options.reconnect->first : std::chrono::nanoseconds::zero();
  while (!context.Done()) {
    const Clock::time_point started = Clock::now();
    const platform::ContextWithCancel run = platform::WithCancel(context);
    const Status status = slot.connection->Run(run.context, bus);
    run.cancel();
    const std::optional<Clock::time_point> answer = slot.connection->LastAnswer();
    const bool answered = answer && *answer >= started;
    if (!status && !context.Done()) {
      driver->RunFailed(bus, commandID, status.error());
      const std::string problem = driver->ProblemOf(status.error());
      if (answered || problem != events::kHubRunFailed) {
        say(bus, hubID, *slot.said, problem, std::nullopt, status.error().Text(),
            Saying::EveryTime);
      } else {
        say(bus, hubID, *slot.said, events::kHubUnreachable, answer.value_or(started),
            status.error().Text(), Saying::EveryTime);
      }
    }
    if (!options.reconnect) break;
    if (answered) pause = options.reconnect->first;
    if (context.WaitFor(pause)) break;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, options.reconnect->longest);
  }
  // Its last run has ended, and with it everything that run reported: a forgotten hub's reports
  // that came after the hub was forgotten go too.
  if (slot.forgotten->load()) bus.RunEvent(std::make_shared<const events::DeviceForgotten>(hubID));
}

void Service::say(EventBus& bus, const std::string& hubID, status& said, std::string_view state,
                  std::optional<Clock::time_point> since, const std::string& detail,
                  Saying saying) {
  {
    std::lock_guard lock(said.mu);
    if (said.state == state && saying == Saying::IfChanged) return;
    said.state = std::string(state);
    said.saidAt = Clock::now();
  }
  bus.RunEvent(std::make_shared<const events::HubStatus>(
      hubID, std::string(state), since ? std::optional(wallTime(*since)) : std::nullopt, detail));
}

void Service::startLooking(EventBus& bus) {
  looking.Start([this, &bus] { lookAtAnswers(bus); });
}

void Service::lookAtAnswers(EventBus& bus) {
  std::vector<std::pair<std::string, connected>> now;
  {
    std::lock_guard lock(mu);
    now.assign(hubs.begin(), hubs.end());
  }
  const Clock::time_point at = Clock::now();
  for (const auto& [id, slot] : now) {
    const std::optional<Clock::time_point> answer = slot.connection->LastAnswer();
    if (!answer) continue;
    std::string state;
    Clock::time_point saidAt;
    {
      std::lock_guard lock(slot.said->mu);
      state = slot.said->state;
      saidAt = slot.said->saidAt;
    }
    if (at - *answer > options.answerLimit) {
      say(bus, id, *slot.said, events::kHubUnreachable, *answer, "", Saying::IfChanged);
    } else if (state != events::kHubAnswering && *answer >= saidAt) {
      say(bus, id, *slot.said, events::kHubAnswering, std::nullopt, "", Saying::IfChanged);
    }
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

void Service::move(EventBus& bus, const commands::MoveHub& command) {
  auto from = hubOf(bus, command, Operation::Connecting);
  if (!from) return;
  const auto refuse = [&](const std::string& why) {
    bus.RunEvent(std::make_shared<const events::DeviceFailed>(command.ID, "Move failed: " + why));
  };
  const auto found = hubs.find(from->id);
  if (found == hubs.end()) return refuse("the hub is not connected");
  auto to = ParseHub(driver->Kind(), command.Address);
  if (!to) return refuse(to.error().Text());
  if (to->id == from->id) return;
  tasks.Start([this, &bus, id = command.ID, from = from->id, to = std::move(*to),
               stored = found->second.credentials] {
    const platform::ContextWithCancel limited = platform::WithTimeout(lifetime.context, kMoveLimit);
    const Status same = driver->SameHub(limited.context, to, *stored);
    limited.cancel();
    if (lifetime.context.Done()) return;
    if (!same) {
      bus.RunEvent(std::make_shared<const events::DeviceFailed>(
          id, fmt::format("Move failed: the hub at {} is not this one: {}", to.address.Authority(),
                          same.error().Text())));
      return;
    }
    // Everything that names the hub follows it first; then it connects where it is now.
    bus.RunEvent(std::make_shared<const events::HubMoved>(from, to.id));
    auto connection = std::make_shared<commands::ConnectDevice>(to.id, stored->APIKey);
    connection->Extras = stored->Extras;
    bus.RunCommand(std::move(connection));
  });
}

void Service::moved(const events::HubMoved& event) {
  platform::CancelFunc end;
  {
    std::lock_guard lock(mu);
    const auto found = hubs.find(event.From);
    if (found == hubs.end()) return;
    end = std::move(found->second.end);
    hubs.erase(found);
  }
  end();
}

void Service::forget(EventBus& bus, const commands::ForgetDevice& command) {
  const auto address = AddressIn(driver->Kind(), command.ID);
  if (!address) return;
  if (auto hub = ParseHub(driver->Kind(), *address)) {
    std::optional<connected> gone;
    {
      std::lock_guard lock(mu);
      const auto found = hubs.find(hub->id);
      if (found != hubs.end()) {
        gone = std::move(found->second);
        hubs.erase(found);
      }
    }
    if (gone) {
      gone->forgotten->store(true);
      gone->end();
      return;
    }
  }
  // One device behind a connected hub.
  for (const auto& [id, hub] : hubs) {
    if (command.ID != id && BelongsTo(command.ID, id)) hub.connection->Forget(command.ID, bus);
  }
}

}  // namespace quorbel::hub
