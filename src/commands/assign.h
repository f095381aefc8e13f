// `Assign`: give an effect to the devices of a match pattern; with an ID, replace that existing
// assignment. Sent by the HTTP interface and by scripts; the effect enforcer acts on it.
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace quorbel::commands {

struct Assign final : Command {
  std::optional<platform::Uuid> ID;
  std::string Match;
  EffectPtr Effect;

  std::string CommandDescription() const override;
};

// {"id" (null when absent), "match", "effect" (the effect envelope)}
nlohmann::json ToJson(const Assign& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Assign& command);

}  // namespace quorbel::commands
