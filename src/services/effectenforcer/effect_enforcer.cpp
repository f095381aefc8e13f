#include "services/effectenforcer/effect_enforcer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bus/event_bus.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "device/moved_hub.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/sun_events.h"
#include "events/trigger_events.h"
#include "internal/formattools/formattools.h"
#include "services/effectenforcer/fitting.h"

namespace quorbel::effectenforcer {
namespace {

using Time = platform::Clock::time_point;

// The contract's round is an int: wrap instead of overflowing (after years at 20 steps a second).
int nextRound(int round) { return round == std::numeric_limits<int>::max() ? 0 : round + 1; }

// `time` + `step`, saturating: an effect that steps once in centuries is simply never due again.
Time laterBy(Time time, Duration step) {
  const auto room = Time::max() - time;
  return step > room ? Time::max() : time + step;
}

// Sum, count and extremes of one kind of sensor reading over a run's devices.
struct Samples {
  double sum = 0;
  int count = 0;
  double min = 0;
  double max = 0;

  void add(double value) {
    min = count == 0 ? value : std::min(min, value);
    max = count == 0 ? value : std::max(max, value);
    sum += value;
    ++count;
  }

  void into(std::map<std::string, double>& variables, const std::string& kind) const {
    if (count == 0) return;
    variables[kind + ".avg"] = sum / count;
    variables[kind + ".min"] = min;
    variables[kind + ".max"] = max;
  }
};

void addSample(const std::unordered_map<std::string, double>& readings, const std::string& id,
               Samples& samples) {
  if (auto reading = readings.find(id); reading != readings.end()) samples.add(reading->second);
}

// Sets the device's entry. A map that a tick is reading (`inUse`) is never changed: the change
// goes into a new copy that replaces it. An entry that already holds the value changes nothing.
template <typename Value>
void setEntry(std::shared_ptr<std::unordered_map<std::string, Value>>& map, bool inUse,
              const std::string& id, const Value& value) {
  if (auto entry = map->find(id); entry != map->end() && entry->second == value) return;
  if (inUse) map = std::make_shared<std::unordered_map<std::string, Value>>(*map);
  (*map)[id] = value;
}

// Drops the entries of the forgotten devices, in a new copy when a tick is reading the map.
template <typename Value>
void eraseCovered(std::shared_ptr<std::unordered_map<std::string, Value>>& map, bool inUse,
                  const events::DeviceForgotten& forgotten) {
  auto covered = [&](const auto& entry) { return forgotten.Covers(entry.first); };
  if (std::none_of(map->begin(), map->end(), covered)) return;
  if (inUse) map = std::make_shared<std::unordered_map<std::string, Value>>(*map);
  std::erase_if(*map, covered);
}

// The map with a moved hub's devices under their new IDs.
template <typename Map>
Map movedKeys(Map map, const events::HubMoved& moved) {
  Map renamed;
  renamed.reserve(map.size());
  for (auto& [id, value] : map) {
    renamed.emplace(device::MovedID(id, moved.From, moved.To), std::move(value));
  }
  return renamed;
}

template <typename Value>
Value valueOr(const std::unordered_map<std::string, Value>& map, const std::string& id,
              Value fallback) {
  auto entry = map.find(id);
  return entry == map.end() ? fallback : entry->second;
}

}  // namespace

void EffectEnforcer::effectEnforcerRun::remove(const std::string& id) {
  bool left = false;
  for (auto& entry : ids) {
    if (entry == id) entry.clear();
    left = left || !entry.empty();
  }
  if (!left) dead = true;
}

EffectEnforcer::EffectEnforcer(std::shared_ptr<device::Resolver> resolver, Options options)
    : resolver(std::move(resolver)),
      now(std::move(options.now)),
      ticking(options.ticking),
      capabilities(std::make_shared<DeviceMap<Capability>>()),
      loop(kTickPeriod, std::move(options.context)) {
  list.reserve(16);
}

EffectEnforcer::~EffectEnforcer() { Stop(); }

void EffectEnforcer::Stop() { loop.Stop(); }

void EffectEnforcer::HandleEvent(EventBus* bus, const EventPtr& event) {
  if (const auto* state = As<events::HardwareState>(event)) {
    handleHardwareState(*state);
  } else if (const auto* assigned = As<events::DeviceAssigned>(event)) {
    triggerVariableEffects(*bus, assigned->DeviceID);
  } else if (const auto* temperature = As<events::TemperatureChanged>(event)) {
    {
      std::lock_guard lock(mu);
      temperatures[temperature->ID] = temperature->Temperature;
    }
    triggerVariableEffects(*bus, temperature->ID);
  } else if (const auto* motion = As<events::MotionSensed>(event)) {
    {
      std::lock_guard lock(mu);
      motions[motion->ID] = motion->SecondsSince;
    }
    triggerVariableEffects(*bus, motion->ID);
  } else if (const auto* ready = As<events::DeviceReady>(event)) {
    std::lock_guard lock(mu);
    if (auto owner = index.find(ready->ID); owner != index.end()) owner->second->due = now();
  } else if (const auto* forgotten = As<events::DeviceForgotten>(event)) {
    handleForgotten(*bus, *forgotten);
  } else if (const auto* sun = As<events::SunPosition>(event)) {
    const Time noted = now();
    std::lock_guard lock(mu);
    sunVariables = {{"sun.elevation", sun->Elevation}, {"sun.daylight", sun->Daylight}};
    for (const auto& run : list) {
      if (!run->dead) computeVariables(*bus, *run, noted);
    }
  } else if (const auto* moved = As<events::HubMoved>(event)) {
    handleMoved(*moved);
  }
}

void EffectEnforcer::handleMoved(const events::HubMoved& moved) {
  std::lock_guard lock(mu);
  for (const auto& run : list) {
    for (std::string& id : run->ids) id = device::MovedID(id, moved.From, moved.To);
    run->match = device::MovedPattern(run->match, moved.From, moved.To);
  }
  index = movedKeys(std::move(index), moved);
  // A tick may be reading the capabilities: they are replaced, not changed in place.
  capabilities = std::make_shared<DeviceMap<Capability>>(movedKeys(*capabilities, moved));
  temperatures = movedKeys(std::move(temperatures), moved);
  motions = movedKeys(std::move(motions), moved);
  std::set<std::string> movedReleased;
  for (const std::string& id : released)
    movedReleased.insert(device::MovedID(id, moved.From, moved.To));
  released = std::move(movedReleased);
}

void EffectEnforcer::HandleCommand(EventBus* bus, const CommandPtr& command) {
  if (const auto* assign = As<commands::Assign>(command)) {
    handleAssign(*bus, *assign);
  } else if (const auto* unassign = As<commands::Unassign>(command)) {
    handleUnassign(*bus, *unassign);
  }
}

void EffectEnforcer::handleHardwareState(const events::HardwareState& state) {
  // Flags are never removed, and an absent range keeps the one reported before.
  std::lock_guard lock(mu);
  const Capability known = valueOr(*capabilities, state.ID, Capability{});
  setEntry(capabilities, fitting, state.ID,
           Capability{state.SupportFlags, state.ColorFlags,
                      state.ColorKelvinRange ? state.ColorKelvinRange : known.range});
}

void EffectEnforcer::handleAssign(EventBus& bus, const commands::Assign& assign) {
  std::vector<std::string> ids;
  for (auto& pointer : resolver->Resolve(assign.Match)) ids.push_back(std::move(pointer.ID));

  if (ids.empty()) {
    if (assign.ID) {
      // A stored assignment whose devices are all gone is dropped.
      auto removed = std::make_shared<events::AssignmentRemoved>();
      removed->ID = *assign.ID;
      bus.RunEvent(std::move(removed));
    } else {
      bus.RunEvent(std::make_shared<events::Log>(
          "", std::string(events::LogInfo), "assignment_matched_none",
          "Assignment to \"" + assign.Match + "\" matched no devices."));
    }
    return;
  }
  // A run without an effect would have nothing to ask for its states.
  if (!assign.Effect) {
    bus.RunEvent(std::make_shared<events::Log>(
        "", std::string(events::LogError), "assignment_without_effect",
        "Assignment to \"" + assign.Match + "\" has no effect."));
    return;
  }

  auto run = std::make_shared<effectEnforcerRun>();
  run->id = assign.ID ? *assign.ID : platform::Uuid::Random();
  run->match = assign.Match;
  run->ids = ids;
  run->effect = assign.Effect;
  run->variableEffect = dynamic_cast<const VariableEffect*>(assign.Effect.get());

  auto created = std::make_shared<events::AssignmentCreated>();
  created->ID = run->id;
  created->Match = assign.Match;
  created->Effect = assign.Effect;
  created->Origin = assign.Origin;
  bus.RunEvent(std::move(created));

  {
    std::lock_guard lock(mu);
    run->due = now();
    list.push_back(run);
    for (const auto& id : ids) {
      auto& owner = index[id];
      if (owner) owner->remove(id);
      owner = run;
      released.erase(id);
    }
    // Sent under mu, in the same step as the moves: a tick that finds a run emptied by them can
    // announce its removal only after this, so every listener learns of the moves first.
    for (const auto& id : ids) {
      auto assigned = std::make_shared<events::DeviceAssigned>();
      assigned->DeviceID = id;
      assigned->AssignmentID = run->id;
      bus.RunEvent(std::move(assigned));
    }
  }

  std::uint32_t notStarted = 0;
  if (ticking == Ticking::OwnLoop && started.compare_exchange_strong(notStarted, 1)) {
    loop.Start([this, bus = &bus] { Tick(*bus); });
  }
}

void EffectEnforcer::handleUnassign(EventBus& bus, const commands::Unassign& unassign) {
  std::vector<std::string> ids;
  for (auto& pointer : resolver->Resolve(unassign.Match)) ids.push_back(std::move(pointer.ID));
  if (ids.empty()) {
    bus.RunEvent(std::make_shared<events::Log>(
        "", std::string(events::LogInfo), "unassignment_matched_none",
        "Unassignment of \"" + unassign.Match + "\" matched no devices."));
    return;
  }
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<effectEnforcerRun>> losers;
  // Sent under mu, like the moves of an assignment, so that no listener hears of the removal of
  // an emptied run before the releases that emptied it.
  for (const auto& id : ids) {
    auto owner = index.find(id);
    if (owner == index.end()) continue;
    owner->second->remove(id);
    if (std::find(losers.begin(), losers.end(), owner->second) == losers.end())
      losers.push_back(owner->second);
    index.erase(owner);
    released.insert(id);
    auto assigned = std::make_shared<events::DeviceAssigned>();
    assigned->DeviceID = id;
    bus.RunEvent(std::move(assigned));
  }
  for (const auto& run : losers) {
    if (run->dead) continue;
    std::vector<std::string> held;
    for (const auto& entry : run->ids) {
      if (!entry.empty()) held.push_back(entry);
    }
    auto narrowed = std::make_shared<events::AssignmentNarrowed>();
    narrowed->ID = run->id;
    narrowed->Match = formattools::CompactMatch(held);
    bus.RunEvent(std::move(narrowed));
  }
}

void EffectEnforcer::handleForgotten(EventBus& bus, const events::DeviceForgotten& forgotten) {
  const Time noted = now();
  std::lock_guard lock(mu);
  // Each device that a run still holds is in the index under that run. The run blanks its place,
  // as for a device that a later run takes; a run left without devices goes at the next tick.
  std::vector<std::shared_ptr<effectEnforcerRun>> losers;
  for (auto owner = index.begin(); owner != index.end();) {
    if (!forgotten.Covers(owner->first)) {
      ++owner;
      continue;
    }
    owner->second->remove(owner->first);
    if (std::find(losers.begin(), losers.end(), owner->second) == losers.end())
      losers.push_back(owner->second);
    owner = index.erase(owner);
  }
  // A device reported again later is a new one: nothing of the old one is kept.
  eraseCovered(capabilities, fitting, forgotten);
  auto covered = [&](const auto& entry) { return forgotten.Covers(entry.first); };
  std::erase_if(temperatures, covered);
  std::erase_if(motions, covered);
  std::erase_if(released, [&](const std::string& id) { return forgotten.Covers(id); });
  // The runs that keep devices no longer count the readings of the forgotten ones.
  for (const auto& run : losers) {
    if (!run->dead) computeVariables(bus, *run, noted);
  }
}

void EffectEnforcer::triggerVariableEffects(EventBus& bus, const std::string& id) {
  if (id.empty()) return;  // blanked entries are not a device
  const Time noted = now();
  std::lock_guard lock(mu);
  for (const auto& run : list) {
    if (std::find(run->ids.begin(), run->ids.end(), id) != run->ids.end()) {
      computeVariables(bus, *run, noted);
    }
  }
}

void EffectEnforcer::computeVariables(EventBus& bus, effectEnforcerRun& run, Time noted) {
  Samples temperature;
  Samples motion;
  for (const auto& entry : run.ids) {
    if (entry.empty()) continue;
    addSample(motions, entry, motion);
    addSample(temperatures, entry, temperature);
  }
  auto variables = std::make_shared<events::AssignmentVariables>();
  variables->ID = run.id;
  temperature.into(variables->Map, "temperature");
  motion.into(variables->Map, "motion");
  variables->Map.insert(sunVariables.begin(), sunVariables.end());
  run.variables = variables->Map;
  // Sent under mu, so that the variables go out in the order they were computed.
  bus.RunEvent(std::move(variables));
  if (run.variableEffect) run.due = noted;
}

void EffectEnforcer::applyRun(effectEnforcerRun& run, Time tickTime,
                              std::map<std::string, device::State>& batch,
                              std::set<std::string>& urgent) {
  // A run's first step, and every step of an effect that does not animate.
  const bool isUrgent = run.round == 0;
  const int length = static_cast<int>(run.ids.size());
  std::optional<double> value;
  if (run.variableEffect && run.variables) {
    if (auto variable = run.variables->find(run.variableEffect->VariableName());
        variable != run.variables->end()) {
      value = variable->second;
    }
  }
  for (int j = 0; j < length; ++j) {
    const auto& id = run.ids[static_cast<std::size_t>(j)];
    if (id.empty()) continue;
    batch.insert_or_assign(id, value ? run.variableEffect->VariableState(j, length, *value)
                                     : run.effect->State(j, length, run.round));
    if (isUrgent) {
      urgent.insert(id);
    } else {
      urgent.erase(id);
    }
  }

  const Duration frequency = run.effect->Frequency();
  if (frequency <= Duration::zero()) {
    run.due.reset();
  } else if (frequency < kEveryTick) {
    run.due = tickTime;
    run.round = nextRound(run.round);
  } else {
    // From the old due time, not from now, so that the pace does not drift.
    run.due = laterBy(*run.due, frequency);
    run.round = nextRound(run.round);
  }
}

void EffectEnforcer::Tick(EventBus& bus) {
  const Time tickTime = now();
  std::map<std::string, device::State> batch;
  std::set<std::string> urgent;
  Capabilities taken;
  {
    std::lock_guard lock(mu);
    for (const auto& run : list) {
      if (!run->dead && run->due && tickTime >= *run->due) applyRun(*run, tickTime, batch, urgent);
    }
    dropDeadRuns(bus);
    // After this tick no run holds them, so the empty states go out after every state a run
    // sent them before.
    for (const auto& id : released) batch.emplace(id, device::State{});
    released.clear();
    if (!batch.empty()) {
      taken = capabilities;
      fitting = true;
    }
  }

  if (batch.empty()) return;

  fitStates(std::move(taken), batch);
  auto command = std::make_shared<commands::SetStateBatch>(std::move(batch));
  command->Urgent = std::move(urgent);
  bus.RunCommand(std::move(command));
}

void EffectEnforcer::DropDeadRuns(EventBus& bus) {
  std::lock_guard lock(mu);
  dropDeadRuns(bus);
}

void EffectEnforcer::dropDeadRuns(EventBus& bus) {
  std::vector<platform::Uuid> removed;
  for (const auto& run : list) {
    if (run->dead) removed.push_back(run->id);
  }
  if (removed.empty()) return;
  std::erase_if(list, [](const auto& run) { return run->dead; });
  // Sent under mu, like the moves that emptied the runs, so that no listener hears of a removal
  // before the moves that caused it.
  for (const auto& id : removed) {
    auto event = std::make_shared<events::AssignmentRemoved>();
    event->ID = id;
    bus.RunEvent(std::move(event));
  }
}

void EffectEnforcer::fitStates(Capabilities taken, std::map<std::string, device::State>& batch) {
  for (auto& [id, state] : batch) {
    const auto found = taken->find(id);
    const Capability capability = found == taken->end() ? Capability{} : found->second;
    state = FitState(state, capability.support, capability.color, capability.range);
  }
  taken.reset();
  std::lock_guard lock(mu);
  fitting = false;
}

std::shared_ptr<EffectEnforcer> NewService(std::shared_ptr<device::Resolver> resolver,
                                           Options options) {
  return std::make_shared<EffectEnforcer>(std::move(resolver), std::move(options));
}

}  // namespace quorbel::effectenforcer
