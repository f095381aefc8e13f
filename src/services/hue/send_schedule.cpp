#include "services/hue/send_schedule.h"

#include <algorithm>

namespace quorbel::hue {

namespace {

constexpr std::string_view kGroupedLight = "grouped_light";

std::optional<std::string> groupedLightOf(const ResourceData& group) {
  for (const auto* links : {&group.Services, &group.GroupedServices}) {
    for (const ResourceLink& link : *links) {
      if (link.Kind == kGroupedLight) return link.ID;
    }
  }
  return std::nullopt;
}

// Sets `field` of the merged update from one light's, unless another light wants another value.
template <typename T>
bool merge(std::optional<T>& merged, const std::optional<T>& field) {
  if (!field) return true;
  if (merged && !(*merged == *field)) return false;
  merged = field;
  return true;
}

// Power goes first and alone; the next pass sends what still differs.
ResourceUpdate asSent(const ResourceUpdate& update) {
  if (!update.Power) return update;
  ResourceUpdate power;
  power.Power = update.Power;
  power.TransitionDuration = update.TransitionDuration;
  return power;
}

}  // namespace

std::vector<LightGroup> LightGroupsOf(const Resources& resources) {
  std::vector<LightGroup> groups;
  for (const auto& [id, resource] : resources) {
    if (resource.Type != "room" && resource.Type != "zone") continue;
    auto grouped = groupedLightOf(resource);
    if (!grouped) continue;
    LightGroup group{std::move(*grouped), {}};
    auto add = [&](const std::string& light) {
      if (resources.contains(light) && std::ranges::find(group.Lights, light) == group.Lights.end())
        group.Lights.push_back(light);
    };
    for (const ResourceLink& child : resource.Children) {
      if (child.Kind == "light") add(child.ID);
      if (child.Kind != "device") continue;
      const auto device = resources.find(child.ID);
      if (device == resources.end()) continue;
      for (const ResourceLink& service : device->second.Services) {
        if (service.Kind == "light") add(service.ID);
      }
    }
    if (group.Lights.size() >= 2) groups.push_back(std::move(group));
  }
  return groups;
}

SendSchedule::SendSchedule(hub::RequestBudget& lights, hub::RequestBudget* groups,
                           std::function<hub::Clock::time_point()> now)
    : lights(lights), groups(groups), now(std::move(now)), animationSpacing(lights.Spacing()) {}

hub::RequestBudget& SendSchedule::budgetOf(const PlannedRequest& request) {
  return request.target.Kind == kGroupedLight ? *groups : lights;
}

std::optional<ResourceUpdate> SendSchedule::groupUpdate(
    const LightGroup& group, const std::map<std::string, ResourceUpdate>& updates,
    const std::unordered_map<std::string, device::State>& desired) const {
  ResourceUpdate merged;
  std::size_t changing = 0;
  for (const std::string& light : group.Lights) {
    const auto update = updates.find(light);
    if (update == updates.end()) continue;
    ++changing;
    const ResourceUpdate& u = update->second;
    if (!merge(merged.Power, u.Power) || !merge(merged.ColorXY, u.ColorXY) ||
        !merge(merged.Brightness, u.Brightness) || !merge(merged.Mirek, u.Mirek) ||
        !merge(merged.TransitionDuration, u.TransitionDuration)) {
      return std::nullopt;
    }
  }
  if (changing < 2) return std::nullopt;
  // A light that wants nothing, or something else, must not be changed by the group's request.
  const bool powerStep = merged.Power.has_value();
  const device::State* wanted = nullptr;
  for (const std::string& light : group.Lights) {
    const auto want = desired.find(light);
    if (want == desired.end()) return std::nullopt;
    if (wanted == nullptr) wanted = &want->second;
    const bool same = powerStep ? want->second.Power == wanted->Power : want->second == *wanted;
    if (!same) return std::nullopt;
  }
  return asSent(merged);
}

std::vector<PlannedRequest> SendSchedule::Plan(
    const std::map<std::string, ResourceUpdate>& updates, const std::set<std::string>& personLights,
    const std::vector<LightGroup>& lightGroups,
    const std::unordered_map<std::string, device::State>& desired) {
  const hub::Clock::time_point at = now();
  for (const std::string& light : due.InOrder()) {
    if (!updates.contains(light)) due.Done(light);  // it shows what it should
  }
  // The light whose shown state is oldest goes first, one never sent before any: one that showed
  // what it should for a moment (an effect that came round to it) keeps its place.
  for (const auto& [light, update] : updates) {
    const auto sent = lastSent.find(light);
    due.Due(light, personLights.contains(light) ? hub::Urgency::Person : hub::Urgency::Animation,
            sent == lastSent.end() ? hub::Clock::time_point::min() : sent->second);
  }

  std::vector<PlannedRequest> planned;
  std::set<std::string> covered;
  if (groups != nullptr) {
    // The groups that spare the most requests first; a light goes in one request at most.
    std::vector<std::pair<const LightGroup*, ResourceUpdate>> eligible;
    for (const LightGroup& group : lightGroups) {
      if (auto update = groupUpdate(group, updates, desired))
        eligible.emplace_back(&group, *update);
    }
    std::ranges::sort(eligible, [](const auto& a, const auto& b) {
      return a.first->Lights.size() > b.first->Lights.size();
    });
    for (auto& [group, update] : eligible) {
      if (std::ranges::any_of(group->Lights, [&](const auto& l) { return covered.contains(l); }))
        continue;
      if (!groups->TryAcquire()) break;
      covered.insert(group->Lights.begin(), group->Lights.end());
      planned.push_back(
          {{group->ID, std::string(kGroupedLight)}, std::move(update), group->Lights, at});
    }
  }
  for (const std::string& light : due.InOrder()) {
    if (covered.contains(light)) continue;
    const bool person = due.UrgencyOf(light) == hub::Urgency::Person;
    // Persons come first in the order: past them only an animation's steps remain.
    if (!person && at < nextAnimation) break;
    if (!lights.TryAcquire()) break;
    if (!person) {
      // On the even grid while the animation runs; from now on after a pause.
      nextAnimation =
          (at - nextAnimation > animationSpacing ? at : nextAnimation) + animationSpacing;
    }
    planned.push_back({{light, "light"}, asSent(updates.at(light)), {light}, at});
  }
  return planned;
}

void SendSchedule::Answered(const PlannedRequest& request, const UpdateAnswer& answer) {
  hub::RequestBudget& budget = budgetOf(request);
  if (answer.Refused()) {
    hub::Clock::time_point& refused =
        request.target.Kind == kGroupedLight ? groupsRefused : lightsRefused;
    if (request.planned > refused) {
      refused = now();
      budget.Refused(answer.retryAfter);
    }
    return;
  }
  budget.Answered();
  const hub::Clock::time_point at = now();
  for (const std::string& light : request.lights) {
    due.Done(light);
    lastSent[light] = at;
  }
}

std::optional<hub::Clock::time_point> SendSchedule::NextChance() {
  const auto order = due.InOrder();
  if (order.empty()) return std::nullopt;
  const hub::Clock::time_point free = lights.NextFree();
  if (due.UrgencyOf(order.front()) == hub::Urgency::Person) return free;
  return std::max(free, nextAnimation);
}

}  // namespace quorbel::hue
