#include "services/httpapiv1/command_input.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/alias_commands.h"
#include "commands/assign.h"
#include "commands/device_commands.h"
#include "commands/text_limits.h"
#include "effects/effects.h"
#include "effects/serializable.h"
#include "internal/jsontools/json_fields.h"
#include "services/script/commands.h"
#include "services/script/line.h"
#include "services/script/variables.h"

namespace quorbel::httpapiv1 {
namespace {

// The assign member carries no ID: the enforcer makes a new assignment.
Status readAssign(const nlohmann::json& json, commands::Assign& assign) {
  if (auto status = jsontools::ReadObject(json, "match", assign.Match, "origin", assign.Origin);
      !status)
    return status;
  // Scripts and triggers name themselves on what they assign; a client that claimed to be one
  // would have "why" tell a lie.
  if (assign.Origin.starts_with("script:") || assign.Origin.starts_with("trigger:")) {
    return Fail(fmt::format("origin: \"{}\" is given by the server only", assign.Origin));
  }
  const nlohmann::json* effect = jsontools::FindMember(json, "effect");
  if (effect == nullptr) return {};
  if (auto status = effects::FromJson(*effect, assign.Effect); !status) {
    return Fail(status.error().Wrap("effect"));
  }
  return {};
}

// The scope as the variables are shown: by its scope key.
Status readSetVariable(const nlohmann::json& json, script::SetVariable& change) {
  std::string scope;
  if (auto status =
          jsontools::ReadObject(json, "scope", scope, "key", change.Key, "value", change.Value);
      !status)
    return status;
  if (!change.SetScopeKey(scope)) {
    return Fail(
        fmt::format("scope: expected \"global\", \"match:\" and a pattern or "
                    "\"devices:\" and IDs, got \"{}\"",
                    scope));
  }
  if (change.Key.empty()) return Fail("key: must not be empty");
  return {};
}

template <typename T, typename ReadFunction>
Status readMember(const nlohmann::json& body, std::string_view key, std::shared_ptr<T>& slot,
                  ReadFunction read) {
  const nlohmann::json* member = jsontools::FindMember(body, key);
  if (member == nullptr || member->is_null()) return {};
  auto value = std::make_shared<T>();
  if (auto status = read(*member, *value); !status) return Fail(status.error().Wrap(key));
  slot = std::move(value);
  return {};
}

template <typename T>
Status readMember(const nlohmann::json& body, std::string_view key, std::shared_ptr<T>& slot) {
  return readMember(body, key, slot,
                    [](const nlohmann::json& json, T& value) { return FromJson(json, value); });
}

}  // namespace

Result<CommandInput> ReadCommandInput(const nlohmann::json& body) {
  CommandInput input;
  if (body.is_null()) return input;
  if (!body.is_object()) return Fail(jsontools::TypeError("an object", body));
  Status status = readMember(body, "assign", input.Assign, readAssign);
  if (status) status = readMember(body, "addAlias", input.AddAlias);
  if (status) status = readMember(body, "removeAlias", input.RemoveAlias);
  if (status) status = readMember(body, "pairDevice", input.PairDevice);
  if (status) status = readMember(body, "connectDevice", input.ConnectDevice);
  if (status) status = readMember(body, "searchDevices", input.SearchDevices);
  if (status) status = readMember(body, "forgetDevice", input.ForgetDevice);
  if (status) status = readMember(body, "discoverHubs", input.DiscoverHubs);
  if (status) status = readMember(body, "moveHub", input.MoveHub);
  if (status) status = readMember(body, "updateScript", input.UpdateScript);
  if (status) status = readMember(body, "executeScript", input.ExecuteScript);
  if (status) status = readMember(body, "updateTrigger", input.UpdateTrigger);
  if (status) status = readMember(body, "deleteTrigger", input.DeleteTrigger);
  if (status) status = readMember(body, "unassign", input.Unassign);
  if (status) status = readMember(body, "setVariable", input.SetVariable, readSetVariable);
  if (!status) return Fail(status.error());
  return input;
}

Status CheckStorable(const CommandInput& input) {
  using commands::kLongTextLimit;
  using commands::kNameLimit;
  using commands::kPatternLimit;
  Status fits;
  // The first misfit is the one told.
  auto check = [&](const char* name, const auto& member, auto field, commands::TextLimit limit) {
    if (fits && member) fits = commands::CheckLength(name, (*member).*field, limit);
  };
  check("assign.match", input.Assign, &commands::Assign::Match, kPatternLimit);
  check("assign.origin", input.Assign, &commands::Assign::Origin, kLongTextLimit);
  check("unassign.match", input.Unassign, &commands::Unassign::Match, kPatternLimit);
  check("addAlias.alias", input.AddAlias, &commands::AddAlias::Alias, kNameLimit);
  check("removeAlias.alias", input.RemoveAlias, &commands::RemoveAlias::Alias, kNameLimit);
  check("pairDevice.id", input.PairDevice, &commands::PairDevice::ID, kNameLimit);
  check("pairDevice.apiKey", input.PairDevice, &commands::PairDevice::APIKey, kLongTextLimit);
  check("connectDevice.id", input.ConnectDevice, &commands::ConnectDevice::ID, kNameLimit);
  check("connectDevice.apiKey", input.ConnectDevice, &commands::ConnectDevice::APIKey,
        kLongTextLimit);
  check("searchDevices.id", input.SearchDevices, &commands::SearchDevices::ID, kNameLimit);
  check("forgetDevice.id", input.ForgetDevice, &commands::ForgetDevice::ID, kNameLimit);
  check("moveHub.id", input.MoveHub, &commands::MoveHub::ID, kNameLimit);
  check("moveHub.address", input.MoveHub, &commands::MoveHub::Address, kNameLimit);
  check("updateScript.name", input.UpdateScript, &script::Update::Name, kNameLimit);
  check("executeScript.name", input.ExecuteScript, &script::Execute::Name, kNameLimit);
  check("executeScript.match", input.ExecuteScript, &script::Execute::Match, kPatternLimit);
  using script::UpdateTrigger;
  check("updateTrigger.name", input.UpdateTrigger, &UpdateTrigger::Name, kNameLimit);
  check("updateTrigger.event", input.UpdateTrigger, &UpdateTrigger::Event, kNameLimit);
  check("updateTrigger.deviceMatch", input.UpdateTrigger, &UpdateTrigger::DeviceMatch,
        kPatternLimit);
  check("updateTrigger.parameter", input.UpdateTrigger, &UpdateTrigger::Parameter, kLongTextLimit);
  check("updateTrigger.scriptTarget", input.UpdateTrigger, &UpdateTrigger::ScriptTarget,
        kPatternLimit);
  check("updateTrigger.scriptName", input.UpdateTrigger, &UpdateTrigger::ScriptName, kNameLimit);
  check("setVariable.key", input.SetVariable, &script::SetVariable::Key, kNameLimit);
  check("setVariable.value", input.SetVariable, &script::SetVariable::Value, kLongTextLimit);
  if (fits && input.SetVariable) {
    fits =
        commands::CheckLength("setVariable.scope", input.SetVariable->ScopeKey(), kLongTextLimit);
  }
  if (fits && input.Assign) fits = effects::CheckInput("assign.effect", input.Assign->Effect);
  if (fits && input.UpdateScript) {
    fits = script::CheckInput("updateScript.lines", script::LinesOf(input.UpdateScript->Lines));
  }
  if (fits && input.UpdateTrigger) {
    fits = script::CheckInput("updateTrigger.scriptPre",
                              script::LinesOf(input.UpdateTrigger->ScriptPre));
  }
  if (fits && input.UpdateTrigger) {
    fits = script::CheckInput("updateTrigger.scriptPost",
                              script::LinesOf(input.UpdateTrigger->ScriptPost));
  }
  return fits;
}

CommandPtr TakeCommand(CommandInput& input) {
  const CommandPtr inOrder[] = {
      input.Assign,        input.PairDevice,    input.ConnectDevice, input.ForgetDevice,
      input.SearchDevices, input.AddAlias,      input.RemoveAlias,   input.UpdateScript,
      input.ExecuteScript, input.UpdateTrigger, input.DeleteTrigger, input.Unassign,
      input.SetVariable,   input.DiscoverHubs,  input.MoveHub,
  };
  for (const CommandPtr& command : inOrder) {
    if (!command) continue;
    // Only the trigger that is sent is completed; one that is not sent is echoed as it came.
    if (command == input.UpdateTrigger) {
      script::UpdateTrigger& trigger = *input.UpdateTrigger;
      if (trigger.ID.IsNil()) trigger.ID = platform::Uuid::Random();
      if (!trigger.ScriptPre) trigger.ScriptPre.emplace();
      if (!trigger.ScriptPost) trigger.ScriptPost.emplace();
    }
    return command;
  }
  return nullptr;
}

std::string CommandInputJson(const CommandInput& input) {
  std::string text = "{";
  auto put = [&](std::string_view key, const auto& member, auto write) {
    if (!member) return;
    if (text.size() > 1) text.push_back(',');
    text += nlohmann::json(key).dump() + ":" + write(*member).dump();
  };
  auto plain = [](const auto& command) { return ToJson(command); };
  put("assign", input.Assign, [](const commands::Assign& assign) {
    return jsontools::WriteObject("match", assign.Match, "effect", effects::ToJson(assign.Effect),
                                  "origin", jsontools::OmitEmpty(assign.Origin));
  });
  put("addAlias", input.AddAlias, plain);
  put("removeAlias", input.RemoveAlias, plain);
  put("pairDevice", input.PairDevice, plain);
  put("connectDevice", input.ConnectDevice, plain);
  put("searchDevices", input.SearchDevices, plain);
  put("forgetDevice", input.ForgetDevice, plain);
  put("discoverHubs", input.DiscoverHubs, plain);
  put("moveHub", input.MoveHub, plain);
  put("updateScript", input.UpdateScript, plain);
  put("executeScript", input.ExecuteScript, plain);
  put("updateTrigger", input.UpdateTrigger,
      [](const script::Trigger& trigger) { return ToJson(trigger); });
  put("deleteTrigger", input.DeleteTrigger, plain);
  put("unassign", input.Unassign, plain);
  put("setVariable", input.SetVariable, [](const script::SetVariable& change) {
    return jsontools::WriteObject("scope", change.ScopeKey(), "key", change.Key, "value",
                                  change.Value);
  });
  return text + "}";
}

}  // namespace quorbel::httpapiv1
