// `Assign`: give an effect to the devices of a match pattern; with an ID, replace that existing
// assignment. Sent by the HTTP interface and by scripts; the effect enforcer acts on it.
// `Unassign`: release the devices of a match pattern from their assignments, so that nothing
// drives them any more.
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace quorbel::commands {

// Who made an assignment, for people asking why a lamp shows what it shows.
inline constexpr std::string_view kOriginUI = "ui";
// "script:" + the script's name.
std::string ScriptOrigin(std::string_view name);
// "trigger:" + the trigger's ID.
std::string TriggerOrigin(const platform::Uuid& id);

struct Assign final : Command {
  std::optional<platform::Uuid> ID;
  std::string Match;
  EffectPtr Effect;
  // kOriginUI, ScriptOrigin or TriggerOrigin; empty when unknown. Not part of the description.
  std::string Origin;

  std::string CommandDescription() const override;
};

// The devices of `Match` leave their assignments; they keep what they show.
struct Unassign final : Command {
  std::string Match;

  std::string CommandDescription() const override;
};

// {"id" (null when absent), "match", "effect" (the effect envelope), "origin" (left out when
// empty)}
nlohmann::json ToJson(const Assign& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Assign& command);
// {"match"}
nlohmann::json ToJson(const Unassign& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Unassign& command);

}  // namespace quorbel::commands
