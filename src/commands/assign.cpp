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

nlohmann::json ToJson(const Assign& command) {
  return jsontools::WriteObject("id", command.ID, "match", command.Match, "effect",
                                effects::ToJson(command.Effect));
}

Status FromJson(const nlohmann::json& json, Assign& command) {
  if (auto status = jsontools::ReadObject(json, "id", command.ID, "match", command.Match); !status)
    return status;
  const nlohmann::json* effect = platform::FindMember(json, "effect");
  if (effect == nullptr) return {};
  if (auto status = effects::FromJson(*effect, command.Effect); !status)
    return Fail(status.error().Wrap("effect"));
  return {};
}

}  // namespace quorbel::commands
