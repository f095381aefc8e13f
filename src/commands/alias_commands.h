// Commands that give aliases to, or take them from, every device a match pattern resolves to.
// The resolver applies them.
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"

namespace quorbel::commands {

struct AliasCommand : Command {
  AliasCommand() = default;
  AliasCommand(std::string match, std::string alias)
      : Match(std::move(match)), Alias(std::move(alias)) {}

  std::string Match;
  std::string Alias;
};

struct AddAlias final : AliasCommand {
  using AliasCommand::AliasCommand;
  std::string CommandDescription() const override;
};

struct RemoveAlias final : AliasCommand {
  using AliasCommand::AliasCommand;
  std::string CommandDescription() const override;
};

// {"match", "alias"}: AddAlias and RemoveAlias.
nlohmann::json ToJson(const AliasCommand& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, AliasCommand& command);

}  // namespace quorbel::commands
