#include "commands/alias_commands.h"

#include <fmt/format.h>

#include "internal/jsontools/json_fields.h"

namespace quorbel::commands {

std::string AddAlias::CommandDescription() const {
  return fmt::format("AddAlias({}, {})", Match, Alias);
}

std::string RemoveAlias::CommandDescription() const {
  return fmt::format("RemoveAlias({}, {})", Match, Alias);
}

nlohmann::json ToJson(const AliasCommand& command) {
  return {{"match", command.Match}, {"alias", command.Alias}};
}

Status FromJson(const nlohmann::json& json, AliasCommand& command) {
  return jsontools::ReadObject(json, "match", command.Match, "alias", command.Alias);
}

}  // namespace quorbel::commands
