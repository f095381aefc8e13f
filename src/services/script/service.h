// The script service: keeps the named scripts and the triggers, offers every event to every
// trigger, and runs scripts, sending `Assign` and `SetVariable` commands.
//
// Triggers of the "Time" and "Sun" kinds also have a next firing time, worked out when they are
// stored and again once it has come (`TriggerScheduled`). A sun trigger fires at the minute of its
// schedule, so a clock set back within the day does not fire it twice; a date without its sun
// event (a polar day or night) fires nothing, and the log says so.
//
// A queued service: its handlers run on its bus worker only, so its maps need no lock. A run is
// synchronous and has sent all its commands before the next message is handled. The resolver,
// the variables store and the sky are read through their own locks and must outlive the service.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bus/contracts.h"
#include "platform/uuid.h"
#include "services/script/line.h"
#include "services/script/trigger.h"

namespace quorbel::device {
class Resolver;
}

namespace quorbel::sun {
class Sky;
}

namespace quorbel::script {

class Variables;

class Service final : public ActiveService {
 public:
  // `sky`: the home's place; null when it is not set, and sun triggers never fire.
  Service(std::shared_ptr<device::Resolver> resolver, std::shared_ptr<Variables> variables,
          std::shared_ptr<const sun::Sky> sky = nullptr);

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;

 private:
  using Time = std::chrono::system_clock::time_point;

  // The trigger's lines, over the devices of its target.
  void run(EventBus& bus, const platform::Uuid& id, const Trigger& trigger, const Event& event);
  // Works out when the trigger fires next from `from` on, and announces a change.
  void reschedule(EventBus& bus, const platform::Uuid& id, const Trigger& trigger, Time from);
  // Once a date: the sun trigger's event does not come on the date of `at`.
  void tellMissingSunEvent(EventBus& bus, const Trigger& trigger, Time at);

  // Constant after construction.
  const std::shared_ptr<device::Resolver> resolver;
  const std::shared_ptr<Variables> variables;
  const std::shared_ptr<const sun::Sky> sky;

  // Only the worker thread touches these.
  std::map<std::string, Script, std::less<>> scripts;
  // Ordered by ID, so several triggers that fire on one event run in the order of their IDs.
  std::map<platform::Uuid, Trigger> triggers;
  // When the triggers that fire at times of their own fire next, worked out from `from`. A clock
  // set back before `from` makes it worked out again, but never at or before the minute the
  // trigger last fired; a trigger whose time does not come is looked at again the next day.
  struct schedule {
    std::optional<Time> next;
    Time from{};
    std::optional<Time> lastFired;
    std::chrono::sys_days toldMissing{};
  };
  std::map<platform::Uuid, schedule> schedules;
};

std::shared_ptr<Service> NewService(std::shared_ptr<device::Resolver> resolver,
                                    std::shared_ptr<Variables> variables,
                                    std::shared_ptr<const sun::Sky> sky = nullptr);

}  // namespace quorbel::script
