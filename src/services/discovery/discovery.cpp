#include "services/discovery/discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "device/moved_hub.h"
#include "events/started.h"
#include "platform/text.h"

namespace quorbel::discovery {

namespace {

const hub::HubKind* kindOf(const std::vector<hub::HubKind>& kinds,
                           const platform::mdns::ServiceInstance& instance) {
  for (const hub::HubKind& kind : kinds) {
    if (!kind.mdnsService.empty() &&
        platform::AsciiEqualIgnoringCase(kind.mdnsService, instance.service) &&
        instance.instance.starts_with(kind.mdnsInstancePrefix)) {
      return &kind;
    }
  }
  return nullptr;
}

// The address a command takes: IPv4 first, an IPv6 literal in brackets.
std::optional<std::string> addressOf(const platform::mdns::ServiceInstance& instance) {
  for (const std::string& address : instance.addresses) {
    if (address.find(':') == std::string::npos) return address;
  }
  if (instance.addresses.empty()) return std::nullopt;
  return fmt::format("[{}]", instance.addresses.front());
}

}  // namespace

std::vector<events::DiscoveredHub> HubsOf(
    const std::vector<hub::HubKind>& kinds,
    const std::vector<platform::mdns::ServiceInstance>& found) {
  std::vector<events::DiscoveredHub> hubs;
  for (const platform::mdns::ServiceInstance& instance : found) {
    const hub::HubKind* kind = kindOf(kinds, instance);
    const auto address = addressOf(instance);
    if (kind == nullptr || !address) continue;
    std::string ownID = instance.instance;
    if (!kind->mdnsIDKey.empty()) {
      const auto text = instance.text.find(platform::AsciiLower(kind->mdnsIDKey));
      if (text == instance.text.end()) continue;
      ownID = text->second;
    }
    if (ownID.empty() || !hub::ParseHub(*kind, *address)) continue;
    hubs.push_back({std::string(kind->driver), fmt::format("{}:{}", kind->driver, *address),
                    *address, instance.instance, std::move(ownID), false});
  }
  std::sort(hubs.begin(), hubs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.Kind, a.ID) < std::tie(b.Kind, b.ID);
  });
  return hubs;
}

Service::Service(Options options)
    : options(std::move(options)), life(platform::WithCancel(platform::Context::Background())) {}

Service::~Service() { Stop(); }

void Service::Stop() {
  life.cancel();
  {
    std::lock_guard lock(mu);
    asked.notify_all();
  }
  if (thread.joinable()) thread.join();
}

MessageTypes Service::Hearing() const {
  return MessageTypes::Only<events::Started, events::DeviceAccepted, events::DeviceForgotten,
                            events::HubMoved, commands::DiscoverHubs, commands::ConnectDevice>();
}

std::optional<std::string> Service::hubIDOf(std::string_view id) const {
  for (const hub::HubKind& kind : options.kinds) {
    if (const auto address = hub::AddressIn(kind, id)) {
      if (auto hub = hub::ParseHub(kind, *address)) return std::move(hub->id);
    }
  }
  return std::nullopt;
}

void Service::paired(std::string_view id) {
  std::lock_guard lock(mu);
  if (auto hub = hubIDOf(id)) pairedHubs.insert(std::move(*hub));
}

void Service::HandleEvent(EventBus* bus, const EventPtr& event) {
  if (As<events::Started>(event)) {
    std::lock_guard lock(mu);
    if (!thread.joinable()) thread = std::thread([this, bus] { run(*bus); });
  } else if (const auto* accepted = As<events::DeviceAccepted>(event)) {
    paired(accepted->ID);
  } else if (const auto* forgotten = As<events::DeviceForgotten>(event)) {
    std::lock_guard lock(mu);
    std::erase_if(pairedHubs, [&](const std::string& id) { return forgotten->Covers(id); });
    std::erase_if(ownIDs, [&](const auto& entry) { return forgotten->Covers(entry.second); });
  } else if (const auto* moved = As<events::HubMoved>(event)) {
    std::lock_guard lock(mu);
    if (pairedHubs.erase(moved->From) > 0) pairedHubs.insert(moved->To);
    for (auto& [own, hub] : ownIDs) hub = device::MovedID(hub, moved->From, moved->To);
  }
}

void Service::HandleCommand(EventBus* bus, const CommandPtr& command) {
  if (As<commands::DiscoverHubs>(command)) {
    std::lock_guard lock(mu);
    browseAsked = true;
    asked.notify_all();
    // Asked before the start: the first browse comes with it.
    if (!thread.joinable()) thread = std::thread([this, bus] { run(*bus); });
  } else if (const auto* connect = As<commands::ConnectDevice>(command)) {
    paired(connect->ID);
  }
}

void Service::run(EventBus& bus) {
  for (;;) {
    browseNow(bus);
    std::unique_lock lock(mu);
    asked.wait_for(lock, options.period, [&] { return browseAsked || life.context.Done(); });
    browseAsked = false;
    if (life.context.Done()) return;
  }
}

void Service::browseNow(EventBus& bus) {
  platform::mdns::BrowseOptions browse;
  browse.window = options.window;
  for (const hub::HubKind& kind : options.kinds) {
    if (kind.mdnsService.empty()) continue;
    if (std::find(browse.services.begin(), browse.services.end(), kind.mdnsService) ==
        browse.services.end()) {
      browse.services.emplace_back(kind.mdnsService);
    }
  }
  auto found = options.browse(life.context, browse);
  if (life.context.Done()) return;
  if (!found) {
    bus.RunEvent(
        std::make_shared<const events::Log>("", std::string(events::LogError), "discovery_failed",
                                            "Could not look for hubs: " + found.error().Text()));
  }
  auto discovered = std::make_shared<events::HubsDiscovered>();
  discovered->Hubs = found ? HubsOf(options.kinds, *found) : std::vector<events::DiscoveredHub>{};
  std::vector<EventPtr> elsewhere;
  {
    std::lock_guard lock(mu);
    for (events::DiscoveredHub& hub : discovered->Hubs) {
      const auto id = hubIDOf(hub.ID);
      hub.Paired = id && pairedHubs.contains(*id);
      if (hub.Paired) {
        ownIDs[hub.HubID] = *id;
        continue;
      }
      const auto known = ownIDs.find(hub.HubID);
      if (known == ownIDs.end()) continue;
      if (toldElsewhere.insert(known->second + " " + hub.Address).second) {
        elsewhere.push_back(
            std::make_shared<const events::HubFoundElsewhere>(known->second, hub.Address));
      }
    }
  }
  bus.RunEvent(discovered);
  for (const EventPtr& event : elsewhere) bus.RunEvent(event);
}

}  // namespace quorbel::discovery
