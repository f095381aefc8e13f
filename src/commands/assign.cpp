#include "commands/assign.h"

#include <fmt/format.h>

#include "effects/serializable.h"
#include "events/description_text.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::commands {

std::string Assign::CommandDescription() const {
  if (ID)
    return fmt::format("Assign({}, {}, id={})", Match, events::EffectText(Effect), ID->String());
  return fmt::format("Assign({}, {})", Match, events::EffectText(Effect));
}

std::string ScriptOrigin(std::string_view name) { return "script:" + std::string(name); }

std::string TriggerOrigin(const platform::Uuid& id) { return "trigger:" + id.String(); }

std::string Unassign::CommandDescription() const { return fmt::format("Unassign({})", Match); }

nlohmann::json ToJson(const Assign& command) {
  return jsontools::WriteObject("id", command.ID, "match", command.Match, "effect",
                                effects::ToJson(command.Effect), "origin",
                                jsontools::OmitEmpty(command.Origin));
}

Status FromJson(const nlohmann::json& json, Assign& command) {
  if (auto status = jsontools::ReadObject(json, "id", command.ID, "match", command.Match, "origin",
                                          command.Origin);
      !status)
    return status;
  const nlohmann::json* effect = jsontools::FindMember(json, "effect");
  if (effect == nullptr) return {};
  if (auto status = effects::FromJson(*effect, command.Effect); !status)
    return Fail(status.error().Wrap("effect"));
  return {};
}

nlohmann::json ToJson(const Unassign& command) {
  return jsontools::WriteObject("match", command.Match);
}

Status FromJson(const nlohmann::json& json, Unassign& command) {
  return jsontools::ReadObject(json, "match", command.Match);
}

}  // namespace quorbel::commands
