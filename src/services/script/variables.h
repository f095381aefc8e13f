// Script variables: the scoped `VariableSet` value, the `SetVariable` command that changes one
// variable, and the `Variables` service that holds the current set.
//
// A `VariableSet` is immutable: `With` returns a new set that shares every untouched scope with
// the old one, so any thread may keep and read a set it was handed, without a lock. `Variables`
// takes its commands on its bus worker; `Get` may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/contracts.h"

namespace quorbel::script {

inline constexpr std::string_view kGlobalScope = "global";

// "match:" + pattern.
std::string MatchScopeKey(std::string_view pattern);
// "devices:" + the IDs joined by ";", in the order given.
std::string DevicesScopeKey(std::span<const std::string> ids);
// The scope key with a moved hub's new ID: in its pattern ("match:"), or in its devices'
// IDs ("devices:"); "global" and unknown keys as they are.
std::string MovedScopeKey(std::string_view scopeKey, std::string_view from, std::string_view to);

// Changes one variable. Made by script runs and by the database replay; it has no JSON form.
struct SetVariable final : Command {
  std::optional<std::string> Match;
  std::optional<std::vector<std::string>> Devices;  // used only when `Match` is absent
  std::string Key;
  std::string Value;  // empty deletes the variable

  // "match:…" when `Match` is present, else "devices:…" when `Devices` is, else "global".
  std::string ScopeKey() const;
  // The other way: `Match` and `Devices` from a scope key as ScopeKey writes it ("devices:a;b"
  // gives the devices a and b). False, and nothing changed, for any other text.
  bool SetScopeKey(std::string_view scopeKey);
  std::string CommandDescription() const override;
};

class VariableSet {
 public:
  using ScopeMap = std::map<std::string, std::string, std::less<>>;
  using ScopesMap = std::map<std::string, std::shared_ptr<const ScopeMap>, std::less<>>;

  VariableSet();

  // The value of `key` in the scope, or the empty text when the scope or the key is missing.
  std::string Global(std::string_view key) const;
  std::string Match(std::string_view tag, std::string_view key) const;
  std::string Devices(std::span<const std::string> ids, std::string_view key) const;
  std::string Lookup(std::string_view scopeKey, std::string_view key) const;

  // A new set with the change applied; this one stays as it is.
  VariableSet With(const SetVariable& change) const;
  // A new set whose scopes name a moved hub's new ID (MovedScopeKey).
  VariableSet MovedHub(std::string_view from, std::string_view to) const;

  // Every scope by its scope key.
  const ScopesMap& Scopes() const { return *scopes; }

 private:
  explicit VariableSet(std::shared_ptr<const ScopesMap> shared) : scopes(std::move(shared)) {}
  std::shared_ptr<const ScopesMap> scopes;
};

// The global variable that tells scripts where the sun stands: whole degrees above the horizon,
// negative below it, so that conditions compare it as a number. The sun's position sets it each
// minute, in `Variables` and in the UI state; it is not stored.
inline constexpr std::string_view kSunElevationVariable = "sun.elevation";
SetVariable SunElevationChange(double elevation);

// Holds the current variables. Joined last; the script service reads it through `Get`.
class Variables final : public ActiveService {
 public:
  bool Active() const override { return true; }
  VariableSet Get() const;
  // SunPosition: sets kSunElevationVariable; HubMoved: the scopes follow the hub.
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;

 private:
  mutable std::mutex mu;
  VariableSet vars;  // guarded by mu
};

std::shared_ptr<Variables> NewVariables();

}  // namespace quorbel::script
