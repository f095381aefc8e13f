// The UI state service: turns the events and commands that concern users into patches, applies
// them to its own snapshot and then puts every patch on the bus as an event, in the order in
// which it applied them. The HTTP service rebuilds the same snapshot from those events.
//
// A queued service: both handlers run on its bus worker only, so they never overlap. `mu`
// guards the snapshot for the time of an update; patches go on the bus after it is released.
// Nothing outside reads the snapshot.
#pragma once

#include <memory>
#include <mutex>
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

 private:
  std::vector<Patch> patchesFor(const EventPtr& event);
  void publish(EventBus* bus, std::vector<Patch> patches);

  std::mutex mu;
  // Guarded by mu.
  Snapshot data;
};

std::shared_ptr<Service> NewService();

}  // namespace quorbel::uistate
