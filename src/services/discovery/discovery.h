// Hub discovery: the bus member that looks for hubs on the network by their mDNS announcements
// (each kind's service type, instance names and ID key come from its hub kind), at start, every
// few minutes and on DiscoverHubs, and tells what it found as HubsDiscovered. It keeps the own IDs
// (bridge IDs, controller IDs, gateway names) of the paired hubs it has seen at their addresses,
// and tells HubFoundElsewhere when one of them announces itself at another address.
//
// Thread safety: a queued service; its handlers run on its bus worker, the browses on a thread of
// its own, one at a time. `mu` guards what both read. Lifetime: the service owns the browsing
// thread; `Stop` (and the destructor) ends it. Stop the service before destroying the bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/contracts.h"
#include "events/device_events.h"
#include "platform/context.h"
#include "platform/mdns/browser.h"
#include "services/hub/hub_kind.h"

namespace quorbel::discovery {

using Browser = std::function<Result<std::vector<platform::mdns::ServiceInstance>>(
    const platform::Context&, const platform::mdns::BrowseOptions&)>;

struct Options {
  // The kinds of hub to look for: those that announce themselves.
  std::vector<hub::HubKind> kinds;
  // How long a browse listens, and how often one runs by itself.
  std::chrono::milliseconds window{3000};
  std::chrono::milliseconds period = std::chrono::minutes(5);
  Browser browse = platform::mdns::Browse;
};

// The hubs that the instances found are, each with the ID that pairDevice takes; instances of no
// kind, without an address or without an own ID are left out.
std::vector<events::DiscoveredHub> HubsOf(
    const std::vector<hub::HubKind>& kinds,
    const std::vector<platform::mdns::ServiceInstance>& found);

class Service final : public ActiveService {
 public:
  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override;

  bool Active() const override { return true; }
  // Started, DeviceAccepted, DeviceForgotten and HubMoved.
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  // DiscoverHubs, and ConnectDevice (a paired hub).
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;
  MessageTypes Hearing() const override;

  // Ends the browsing thread and waits for it. Idempotent.
  void Stop();

 private:
  void browseNow(EventBus& bus);
  void run(EventBus& bus);
  // With mu held: the normalised ID of a hub that `id` names, when it is of a known kind.
  std::optional<std::string> hubIDOf(std::string_view id) const;
  void paired(std::string_view id);

  // Constant after construction.
  const Options options;
  const platform::ContextWithCancel life;

  std::mutex mu;
  // Guarded by mu.
  std::condition_variable asked;
  bool browseAsked = false;
  std::set<std::string> pairedHubs;           // normalised hub IDs
  std::map<std::string, std::string> ownIDs;  // own ID -> the paired hub it was seen as
  std::set<std::string> toldElsewhere;        // "<hub ID> <address>" already told
  std::thread thread;
};

}  // namespace quorbel::discovery
