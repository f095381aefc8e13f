// The UI state service: turns the events and commands that concern users into patches, applies
// them to its own snapshot and then puts every patch on the bus as an event, in the order in
// which it applied them. The HTTP service rebuilds the same snapshot from those events.
//
// The patches of everything its worker took from its queue at one wake-up (a state batch of the
// effect enforcer, a hub's burst of reports) go on the bus together, as one `PatchBatch`; a long
// backlog goes in parts of about a thousand.
//
// A queued service: both handlers run on its bus worker only, so they never overlap. `mu`
// guards the snapshot for the time of an update; patches go on the bus after it is released.
// Nothing outside reads the snapshot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bus/contracts.h"
#include "services/uistate/data.h"
#include "services/uistate/patch.h"

namespace quorbel::uistate {

class Service final : public ActiveService {
 public:
  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;
  // The state batches of the effects.
  bool Hears(std::string_view audience) const override;
  // Sends the patches applied since the last time, as one PatchBatch.
  void QueueDrained(EventBus* bus) override;

 private:
  std::vector<Patch> patchesFor(const EventPtr& event);
  std::vector<Patch> patchesForCommand(const CommandPtr& command);
  // Whether a report replayed from storage would replace a fresh one the device already shows.
  // The database asks the hubs to connect before it replays their stored reports, and a hub on
  // the local network often reports first; a hub that then reports only changes would leave its
  // devices shown as stale for good.
  template <typename Report>
  bool staleBehindFresh(const std::string& id, bool stale,
                        std::shared_ptr<const Report> Device::*report);
  // Applies the patches and keeps them for QueueDrained.
  void publish(std::vector<Patch> patches);
  // Sends what is gathered once it is many.
  void sendWhenMany(EventBus* bus);

  std::mutex mu;
  // Guarded by mu.
  Snapshot data;

  // Worker only: the devices deleted by a DeviceForgotten that no hub has reported since. What
  // the core sent about them before it learnt of the forgetting (a tick's desired states, an
  // assignment resolved a moment earlier, alias events on their way) must not bring them back;
  // a hub's report does, as a new device.
  std::set<std::string, std::less<>> forgotten;
  // Worker only: applied, not yet sent.
  std::vector<EventPtr> unsent;
};

std::shared_ptr<Service> NewService();

}  // namespace quorbel::uistate
