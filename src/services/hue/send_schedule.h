// What one bridge's congruence loop sends, and when: of a pass's light updates (only what differs
// between what each light shows and what it should show), which go out now and as which
// requests. A light whose update has not gone out is due until it has, and only its newest update
// is ever sent; a person's change goes first, then the light whose shown state is oldest
// (hub::DueStates, by when each light was last sent). Light requests keep within the light
// budget, and an animation's within an even pace of it, so that a person's change never waits long
// behind the steps of an effect. A room or zone whose every light wants one state takes one
// grouped_light request, within the group budget, instead of one request per light. A request the
// bridge refuses as too many pauses its budget and leaves its lights due: nothing is lost, the
// newest state goes when the budget allows.
//
// Thread safety: none; the congruence loop owns its schedule. The budgets belong to the bridge
// (they outlive its runs) and may be used elsewhere meanwhile. Lifetime: the budgets must outlive
// the schedule.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/state.h"
#include "services/hub/send_budget.h"
#include "services/hue/client.h"
#include "services/hue/resource.h"
#include "services/hue/resource_update.h"

namespace quorbel::hue {

// A room or zone that has a grouped_light: what one request to that grouped_light changes.
struct LightGroup {
  std::string ID;                   // of the grouped_light
  std::vector<std::string> Lights;  // light resource IDs, each once

  bool operator==(const LightGroup&) const = default;
};

// The rooms and zones of a bridge that group at least two lights, in no particular order. A room
// names its devices, a zone its lights; either names its grouped_light among its services (or,
// on older bridges, its grouped services).
std::vector<LightGroup> LightGroupsOf(const Resources& resources);

// One request of a pass: to a light, or to a grouped_light for every light of its group.
struct PlannedRequest {
  ResourceLink target;
  ResourceUpdate update;            // as it goes out
  std::vector<std::string> lights;  // the lights it changes
  hub::Clock::time_point planned;
};

class SendSchedule {
 public:
  // `groups` null: no grouped requests.
  SendSchedule(hub::RequestBudget& lights, hub::RequestBudget* groups,
               std::function<hub::Clock::time_point()> now = hub::Clock::now);
  SendSchedule(const SendSchedule&) = delete;
  SendSchedule& operator=(const SendSchedule&) = delete;

  // The requests to send now, from a pass's updates by light ID; what is not sent stays due.
  // `personLights`: lights that a person changed since the last pass. `desired`: the desired state
  // of each light's device, by light ID, to tell which groups want one state. An update with a
  // power change goes out with nothing but the power and its transition (the next pass sends the
  // rest).
  std::vector<PlannedRequest> Plan(const std::map<std::string, ResourceUpdate>& updates,
                                   const std::set<std::string>& personLights,
                                   const std::vector<LightGroup>& groups,
                                   const std::unordered_map<std::string, device::State>& desired);
  // The bridge answered a planned request: its lights are sent, or, refused, still due. Refusals
  // of requests planned before the last refusal paused the budget do not pause it again: a burst
  // refused at once is one refusal.
  void Answered(const PlannedRequest& request, const UpdateAnswer& answer);

  // When a due light could go next; none while nothing is due.
  std::optional<hub::Clock::time_point> NextChance();
  bool IsDue(const std::string& light) const { return due.Contains(light); }

 private:
  hub::RequestBudget& budgetOf(const PlannedRequest& request);
  // The one update for every light of `group`, when every light wants one state: the same power
  // for a power step, the same state otherwise.
  std::optional<ResourceUpdate> groupUpdate(
      const LightGroup& group, const std::map<std::string, ResourceUpdate>& updates,
      const std::unordered_map<std::string, device::State>& desired) const;

  hub::RequestBudget& lights;
  hub::RequestBudget* const groups;
  const std::function<hub::Clock::time_point()> now;
  // Between two requests of an animation: the light budget spread evenly over its window.
  const hub::Clock::duration animationSpacing;

  hub::DueStates due;                                                // by light ID
  std::unordered_map<std::string, hub::Clock::time_point> lastSent;  // by light ID
  hub::Clock::time_point nextAnimation{};
  hub::Clock::time_point lightsRefused = hub::Clock::time_point::min();
  hub::Clock::time_point groupsRefused = hub::Clock::time_point::min();
};

}  // namespace quorbel::hue
