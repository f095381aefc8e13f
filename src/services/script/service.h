// The script service: keeps the named scripts and the triggers, offers every event to every
// trigger, and runs scripts, sending `Assign` and `SetVariable` commands.
//
// A queued service: its handlers run on its bus worker only, so its maps need no lock. A run is
// synchronous and has sent all its commands before the next message is handled. The resolver
// and the variables store are read through their own locks and must outlive the service.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "bus/contracts.h"
#include "platform/uuid.h"
#include "services/script/line.h"
#include "services/script/trigger.h"

namespace quorbel::device {
class Resolver;
}

namespace quorbel::script {

class Variables;

class Service final : public ActiveService {
 public:
  Service(std::shared_ptr<device::Resolver> resolver, std::shared_ptr<Variables> variables);

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;

 private:
  // Constant after construction.
  const std::shared_ptr<device::Resolver> resolver;
  const std::shared_ptr<Variables> variables;

  // Only the worker thread touches these.
  std::map<std::string, Script, std::less<>> scripts;
  // Ordered by ID, so several triggers that fire on one event run in the order of their IDs.
  std::map<platform::Uuid, Trigger> triggers;
};

std::shared_ptr<Service> NewService(std::shared_ptr<device::Resolver> resolver,
                                    std::shared_ptr<Variables> variables);

}  // namespace quorbel::script
