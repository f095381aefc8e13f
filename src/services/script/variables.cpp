#include "services/script/variables.h"

#include <cmath>

#include <fmt/format.h>

#include "device/moved_hub.h"
#include "events/device_events.h"
#include "events/sun_events.h"
#include "platform/text.h"

namespace quorbel::script {
namespace {

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace

std::string MatchScopeKey(std::string_view pattern) { return "match:" + std::string(pattern); }

std::string DevicesScopeKey(std::span<const std::string> ids) {
  return "devices:" + join(ids, ";");
}

std::string MovedScopeKey(std::string_view scopeKey, std::string_view from, std::string_view to) {
  SetVariable scope;
  if (!scope.SetScopeKey(scopeKey)) return std::string(scopeKey);
  if (scope.Match) scope.Match = device::MovedPattern(*scope.Match, from, to);
  if (scope.Devices) {
    for (std::string& id : *scope.Devices) id = device::MovedID(id, from, to);
  }
  return scope.ScopeKey();
}

std::string SetVariable::ScopeKey() const {
  if (Match) return MatchScopeKey(*Match);
  if (Devices) return DevicesScopeKey(*Devices);
  return std::string(kGlobalScope);
}

bool SetVariable::SetScopeKey(std::string_view scopeKey) {
  constexpr std::string_view match = "match:";
  constexpr std::string_view devices = "devices:";
  if (scopeKey == kGlobalScope) {
    Match.reset();
    Devices.reset();
  } else if (scopeKey.starts_with(match)) {
    Match = std::string(scopeKey.substr(match.size()));
    Devices.reset();
  } else if (scopeKey.starts_with(devices)) {
    const auto ids = platform::Split(scopeKey.substr(devices.size()), ';');
    Match.reset();
    Devices.emplace(ids.begin(), ids.end());
  } else {
    return false;
  }
  return true;
}

std::string SetVariable::CommandDescription() const {
  if (Match) return fmt::format("script.SetVariable(tag({}), {}, {})", *Match, Key, Value);
  if (Devices) {
    return fmt::format("script.SetVariable(devices({}), {}, {})", join(*Devices, ", "), Key, Value);
  }
  return fmt::format("script.SetVariable(global, {}, {})", Key, Value);
}

VariableSet::VariableSet() : scopes(std::make_shared<const ScopesMap>()) {}

std::string VariableSet::Lookup(std::string_view scopeKey, std::string_view key) const {
  auto scope = scopes->find(scopeKey);
  if (scope == scopes->end()) return {};
  auto value = scope->second->find(key);
  return value == scope->second->end() ? std::string() : value->second;
}

std::string VariableSet::Global(std::string_view key) const { return Lookup(kGlobalScope, key); }

std::string VariableSet::Match(std::string_view tag, std::string_view key) const {
  return Lookup(MatchScopeKey(tag), key);
}

std::string VariableSet::Devices(std::span<const std::string> ids, std::string_view key) const {
  return Lookup(DevicesScopeKey(ids), key);
}

VariableSet VariableSet::With(const SetVariable& change) const {
  // Only the changed scope is copied; the others are shared with this set.
  auto changed = std::make_shared<ScopesMap>(*scopes);
  std::string scopeKey = change.ScopeKey();
  auto& slot = (*changed)[scopeKey];
  auto scope = slot ? std::make_shared<ScopeMap>(*slot) : std::make_shared<ScopeMap>();
  if (change.Value.empty()) {
    scope->erase(change.Key);
  } else {
    (*scope)[change.Key] = change.Value;
  }
  slot = std::move(scope);
  return VariableSet(std::move(changed));
}

VariableSet Variables::Get() const {
  std::lock_guard lock(mu);
  return vars;
}

SetVariable SunElevationChange(double elevation) {
  SetVariable change;
  change.Key = std::string(kSunElevationVariable);
  change.Value = std::to_string(std::lround(elevation));
  return change;
}

VariableSet VariableSet::MovedHub(std::string_view from, std::string_view to) const {
  auto moved = std::make_shared<ScopesMap>();
  for (const auto& [key, scope] : *scopes)
    moved->insert_or_assign(MovedScopeKey(key, from, to), scope);
  return VariableSet(std::move(moved));
}

void Variables::HandleEvent(EventBus*, const EventPtr& event) {
  if (const auto* moved = As<events::HubMoved>(event)) {
    VariableSet next = Get().MovedHub(moved->From, moved->To);
    std::lock_guard lock(mu);
    vars = std::move(next);
    return;
  }
  auto* position = As<events::SunPosition>(event);
  if (!position) return;
  VariableSet next = Get().With(SunElevationChange(position->Elevation));
  std::lock_guard lock(mu);
  vars = std::move(next);
}

void Variables::HandleCommand(EventBus*, const CommandPtr& command) {
  auto* change = As<SetVariable>(command);
  if (!change) return;
  // Commands arrive one at a time on this worker, so nothing changes between Get and the store.
  VariableSet next = Get().With(*change);
  std::lock_guard lock(mu);
  vars = std::move(next);
}

std::shared_ptr<Variables> NewVariables() { return std::make_shared<Variables>(); }

}  // namespace quorbel::script
