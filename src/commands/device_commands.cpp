#include "commands/device_commands.h"

#include <fmt/format.h>

#include "events/description_text.h"
#include "internal/formattools/formattools.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::commands {

using jsontools::ReadObject;

std::optional<std::string> HubCommand::Matches(std::string_view driver) const {
  auto colon = ID.find(':');
  if (colon == std::string::npos || std::string_view(ID).substr(0, colon) != driver)
    return std::nullopt;
  return ID.substr(colon + 1);
}

std::string CredentialCommand::describe(std::string_view name) const {
  return fmt::format("{}({}, {})", name, ID, formattools::Asterisks(APIKey));
}

std::string ConnectDevice::CommandDescription() const { return describe("ConnectDevice"); }

std::string PairDevice::CommandDescription() const { return describe("PairDevice"); }

std::string SearchDevices::CommandDescription() const {
  return fmt::format("SearchDevices({}, {})", ID, events::QuoteText(Hint));
}

std::string ForgetDevice::CommandDescription() const { return fmt::format("ForgetDevice({})", ID); }

std::string DiscoverHubs::CommandDescription() const { return "DiscoverHubs()"; }

std::string MoveHub::CommandDescription() const {
  return fmt::format("MoveHub({}, {})", ID, Address);
}

std::string SetState::CommandDescription() const {
  return fmt::format("SetState({}, {})", ID, State.String());
}

std::string SetState::VerboseKey() const { return "SetState"; }

std::optional<std::string> SetState::Matches(std::string_view driver) const {
  std::string_view id = ID;
  if (id.size() <= driver.size() || !id.starts_with(driver) || id[driver.size()] != ':')
    return std::nullopt;
  auto rest = id.substr(driver.size() + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

std::string SetStateBatch::CommandDescription() const {
  std::string text = "SetStateBatch(\n";
  for (const auto& [id, state] : States) text += fmt::format("  {}: {}\n", id, state.String());
  return text + ")";
}

std::string SetStateBatch::VerboseKey() const { return "SetStateBatch"; }

nlohmann::json ToJson(const CredentialCommand& command) {
  return {{"id", command.ID}, {"apiKey", command.APIKey}};
}

Status FromJson(const nlohmann::json& json, CredentialCommand& command) {
  return ReadObject(json, "id", command.ID, "apiKey", command.APIKey);
}

nlohmann::json ToJson(const ConnectDevice& command) {
  return jsontools::WriteObject("id", command.ID, "apiKey", command.APIKey, "extras",
                                jsontools::OmitEmpty(command.Extras));
}

Status FromJson(const nlohmann::json& json, ConnectDevice& command) {
  return ReadObject(json, "id", command.ID, "apiKey", command.APIKey, "extras", command.Extras);
}

nlohmann::json ToJson(const SearchDevices& command) {
  return {{"id", command.ID}, {"hint", command.Hint}};
}

Status FromJson(const nlohmann::json& json, SearchDevices& command) {
  return ReadObject(json, "id", command.ID, "hint", command.Hint);
}

nlohmann::json ToJson(const DiscoverHubs&) { return nlohmann::json::object(); }

Status FromJson(const nlohmann::json& json, DiscoverHubs&) {
  if (!json.is_object()) return Fail(jsontools::TypeError("an object", json));
  return {};
}

nlohmann::json ToJson(const MoveHub& command) {
  return {{"id", command.ID}, {"address", command.Address}};
}

Status FromJson(const nlohmann::json& json, MoveHub& command) {
  return ReadObject(json, "id", command.ID, "address", command.Address);
}

nlohmann::json ToJson(const ForgetDevice& command) { return {{"id", command.ID}}; }

Status FromJson(const nlohmann::json& json, ForgetDevice& command) {
  return ReadObject(json, "id", command.ID);
}

nlohmann::json ToJson(const SetStateBatch& command) { return jsontools::Write(command.States); }

Status FromJson(const nlohmann::json& json, SetStateBatch& command) {
  return jsontools::Read(json, command.States);
}

}  // namespace quorbel::commands
