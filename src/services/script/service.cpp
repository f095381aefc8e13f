#include "services/script/service.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/assign.h"
#include "device/pointer.h"
#include "events/device_events.h"
#include "events/trigger_events.h"
#include "internal/formattools/formattools.h"
#include "platform/log.h"
#include "services/script/commands.h"
#include "services/script/variables.h"
#include "services/sun/sun_time.h"

namespace quorbel::script {
namespace {

constexpr std::string_view kAllDevices = "*";

std::vector<std::string> idsOf(const std::vector<device::Pointer>& devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& device : devices) ids.push_back(device.ID);
  return ids;
}

// One run of lines over a device set: the match context and the set of devices already assigned
// are shared by the whole run, nested lines included.
class scriptRun {
 public:
  // `origin` names the run on the assignments it makes (commands::ScriptOrigin, TriggerOrigin).
  scriptRun(EventBus& bus, device::Resolver& resolver, std::string match, std::string origin)
      : bus(bus), resolver(resolver), match(std::move(match)), origin(std::move(origin)) {}

  // `variables` is the run's own copy: a set line changes it for the lines after it.
  void runScript(std::span<const Line> lines, const std::vector<device::Pointer>& devices,
                 VariableSet& variables) {
    for (const auto& line : lines) {
      if (line.If) {
        runIf(*line.If, devices, variables);
      } else if (line.Assign) {
        runAssign(*line.Assign, devices);
      } else if (line.Set) {
        runSet(*line.Set, devices, variables);
      } else if (line.Select) {
        runSelect(*line.Select, devices, variables);
      }
    }
  }

 private:
  // A conditional line without a condition cannot be evaluated: it does nothing, and the run
  // goes on with the next line.
  void runIf(const LineIf& line, const std::vector<device::Pointer>& devices,
             const VariableSet& variables) {
    if (!line.Condition) return;
    bool holds = line.Condition->Check(variables, match, idsOf(devices));
    // The branch works on a copy: what it sets stays inside it.
    VariableSet branch = variables;
    runScript(holds ? line.Then : line.Else, devices, branch);
  }

  // An assignment line without an effect has nothing to assign: it does nothing, and the run
  // goes on with the next line.
  void runAssign(const LineAssign& line, const std::vector<device::Pointer>& devices) {
    if (!line.Effect) return;
    bool all = line.Match == kAllDevices;
    auto matcher = resolver.CompileMatcher(line.Match);
    std::vector<std::string> taken;
    for (const auto& device : devices) {
      if (assigned.contains(device.ID)) continue;
      if (all || (matcher && device.Matches(**matcher))) {
        assigned.insert(device.ID);
        taken.push_back(device.ID);
      }
    }
    if (taken.empty()) return;
    auto assign = std::make_shared<commands::Assign>();
    assign->Match = formattools::CompactMatch(taken);
    assign->Effect = line.Effect;
    assign->Origin = origin;
    bus.RunCommand(std::move(assign));
  }

  void runSet(const LineSet& line, const std::vector<device::Pointer>& devices,
              VariableSet& variables) {
    auto change = std::make_shared<SetVariable>();
    if (line.Scope == "match") {
      change->Match = match;
    } else if (line.Scope == "devices") {
      change->Devices = idsOf(devices);
    } else if (line.Scope != kGlobalScope) {
      return;
    }
    change->Key = line.Key;
    change->Value = line.Value;
    variables = variables.With(*change);
    bus.RunCommand(std::move(change));
  }

  void runSelect(const LineSelect& line, const std::vector<device::Pointer>& devices,
                 const VariableSet& variables) {
    // A pattern that does not compile selects nothing.
    auto matcher = resolver.CompileMatcher(line.Match);
    if (!matcher) return;
    std::vector<device::Pointer> selected;
    for (const auto& device : devices) {
      if (device.Matches(**matcher)) selected.push_back(device);
    }
    if (selected.empty()) return;
    VariableSet inside = variables;
    runScript(LinesOf(line.Then), selected, inside);
  }

  EventBus& bus;
  device::Resolver& resolver;
  const std::string match;
  const std::string origin;
  std::unordered_set<std::string> assigned;
};

std::vector<device::Pointer> resolveSorted(device::Resolver& resolver, std::string_view pattern) {
  auto devices = resolver.Resolve(pattern);
  std::sort(devices.begin(), devices.end(),
            [](const device::Pointer& a, const device::Pointer& b) { return a.ID < b.ID; });
  return devices;
}

}  // namespace

Service::Service(std::shared_ptr<device::Resolver> resolver, std::shared_ptr<Variables> variables,
                 std::shared_ptr<const sun::Sky> sky)
    : resolver(std::move(resolver)), variables(std::move(variables)), sky(std::move(sky)) {}

void Service::HandleEvent(EventBus* bus, const EventPtr& event) {
  if (const auto* moved = As<events::HubMoved>(event)) {
    for (auto& [id, trigger] : triggers) trigger = trigger.MovedHub(moved->From, moved->To);
    for (auto& [name, script] : scripts) {
      script.Lines = MovedLines(script.Lines, moved->From, moved->To);
    }
    return;
  }
  FiringEvent firing(*event, *resolver);
  if (!firing.MayFire()) return;
  const auto* time = As<events::Time>(event);
  // Only a minute the clock read has a place in time that schedules are reckoned in.
  const bool timed = time != nullptr && time->At.has_value();
  const Time minute = timed ? *time->At : Time{};
  // A clock set back before a schedule was worked out: work it out again from now.
  if (timed) {
    for (const auto& [id, trigger] : triggers) {
      auto planned = schedules.find(id);
      if (planned != schedules.end() && planned->second.from > minute)
        reschedule(*bus, id, trigger, minute);
    }
  }
  for (const auto& [id, trigger] : triggers) {
    bool fires = false;
    if (trigger.Event == kTriggerSun) {
      auto planned = schedules.find(id);
      fires = timed && planned != schedules.end() && planned->second.next == minute;
      if (fires) planned->second.lastFired = minute;
    } else {
      fires = trigger.Check(firing);
    }
    if (fires) run(*bus, id, trigger, *event);
  }
  if (!timed) return;
  // What has fired, or whose time went by unseen (the clock jumped), is due again after this
  // minute; what had no time comes up for another look a day later.
  for (const auto& [id, trigger] : triggers) {
    auto planned = schedules.find(id);
    if (planned == schedules.end()) continue;
    const schedule& current = planned->second;
    if (current.next ? *current.next <= minute : current.from + std::chrono::days(1) <= minute)
      reschedule(*bus, id, trigger, minute + std::chrono::minutes(1));
    if (trigger.Event == kTriggerSun && sky) tellMissingSunEvent(*bus, trigger, minute);
  }
}

void Service::run(EventBus& bus, const platform::Uuid& id, const Trigger& trigger,
                  const Event& event) {
  auto script = scripts.find(trigger.ScriptName);
  VariableSet vars = variables->Get();
  auto devices = resolveSorted(*resolver, trigger.ScriptTarget);
  platform::PrintLine(fmt::format("[TRIGGER] Running {} for {} devices: {}", id.String(),
                                  devices.size(), event.EventDescription()));
  bus.RunEvent(std::make_shared<const TriggerRan>(id, std::chrono::system_clock::now()));
  // Pre, script and post run as one list: one assigned set, one run of variables.
  scriptRun lines(bus, *resolver, trigger.ScriptTarget, commands::TriggerOrigin(id));
  lines.runScript(LinesOf(trigger.ScriptPre), devices, vars);
  if (script != scripts.end()) lines.runScript(script->second.Lines, devices, vars);
  lines.runScript(LinesOf(trigger.ScriptPost), devices, vars);
}

void Service::reschedule(EventBus& bus, const platform::Uuid& id, const Trigger& trigger,
                         Time from) {
  auto planned = schedules.find(id);
  // A trigger fires once at its minute, however the clock moves after.
  if (planned != schedules.end() && planned->second.lastFired)
    from = std::max(from, *planned->second.lastFired + std::chrono::minutes(1));
  const std::optional<Time> next = trigger.NextFiring(sky.get(), from);
  if (!next && trigger.Event != kTriggerTime && trigger.Event != kTriggerSun) {
    if (planned == schedules.end()) return;
    schedules.erase(planned);
    bus.RunEvent(std::make_shared<const TriggerScheduled>(id, std::nullopt));
    return;
  }
  const bool known = planned != schedules.end();
  if (!known) planned = schedules.emplace(id, schedule{}).first;
  schedule& current = planned->second;
  const bool changed = !known || current.next != next;
  current.next = next;
  current.from = from;
  if (changed) bus.RunEvent(std::make_shared<const TriggerScheduled>(id, next));
}

void Service::tellMissingSunEvent(EventBus& bus, const Trigger& trigger, Time at) {
  auto time = sun::ParseSunTime(trigger.Parameter);
  if (!time) return;
  const sun::Date date = sun::LocalDate(at);
  auto& current = schedules[trigger.ID];
  const auto day = std::chrono::sys_days(date);
  if (current.toldMissing == day) return;
  const sun::Day sunDay = sky->DayOf(date);
  if (sunDay.At(time->Event)) return;
  current.toldMissing = day;
  const bool up = sunDay.NoonElevation > 0 && !sunDay.Sunset && !sunDay.Sunrise;
  bus.RunEvent(std::make_shared<events::Log>(
      "", "info", "sun_event_missing",
      fmt::format("No {} on {:04d}-{:02d}-{:02d} here (the sun stays {} the horizon): trigger "
                  "\"{}\" fires nothing that day.",
                  sun::EventName(time->Event), static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  up ? "above" : "below", trigger.Name)));
}

void Service::HandleCommand(EventBus* bus, const CommandPtr& command) {
  if (auto* update = As<UpdateTrigger>(command)) {
    const Trigger& stored =
        triggers.insert_or_assign(update->ID, static_cast<const Trigger&>(*update)).first->second;
    reschedule(*bus, update->ID, stored, std::chrono::system_clock::now());
  } else if (auto* remove = As<DeleteTrigger>(command)) {
    triggers.erase(remove->ID);
    schedules.erase(remove->ID);
  } else if (auto* update = As<Update>(command)) {
    scripts.insert_or_assign(update->Name,
                             Script{update->Name, update->Lines.value_or(std::vector<Line>{})});
  } else if (auto* execute = As<Execute>(command)) {
    auto script = scripts.find(execute->Name);
    if (script == scripts.end()) return;
    VariableSet vars = variables->Get();
    auto devices = resolveSorted(*resolver, execute->Match);
    scriptRun(*bus, *resolver, execute->Match, commands::ScriptOrigin(execute->Name))
        .runScript(script->second.Lines, devices, vars);
  }
}

std::shared_ptr<Service> NewService(std::shared_ptr<device::Resolver> resolver,
                                    std::shared_ptr<Variables> variables,
                                    std::shared_ptr<const sun::Sky> sky) {
  return std::make_shared<Service>(std::move(resolver), std::move(variables), std::move(sky));
}

}  // namespace quorbel::script
