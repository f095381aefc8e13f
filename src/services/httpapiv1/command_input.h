// The body of POST "/command": at most one command of each kind, of which the first present in
// a fixed order is put on the bus. A plain value, read and sent on one request thread.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"

namespace quorbel::commands {
struct Assign;
struct Unassign;
struct AddAlias;
struct RemoveAlias;
struct PairDevice;
struct ConnectDevice;
struct SearchDevices;
struct ForgetDevice;
struct DiscoverHubs;
struct MoveHub;
}  // namespace quorbel::commands

namespace quorbel::script {
struct Update;
struct Execute;
struct UpdateTrigger;
struct DeleteTrigger;
struct SetVariable;
}  // namespace quorbel::script

namespace quorbel::httpapiv1 {

// Members absent from the body (or null there) stay null.
struct CommandInput {
  // Without ID; read and written as {"match", "effect", "origin" (left out when empty)}.
  std::shared_ptr<commands::Assign> Assign;
  std::shared_ptr<commands::AddAlias> AddAlias;
  std::shared_ptr<commands::RemoveAlias> RemoveAlias;
  std::shared_ptr<commands::PairDevice> PairDevice;
  std::shared_ptr<commands::ConnectDevice> ConnectDevice;
  std::shared_ptr<commands::SearchDevices> SearchDevices;
  std::shared_ptr<commands::ForgetDevice> ForgetDevice;
  std::shared_ptr<commands::DiscoverHubs> DiscoverHubs;  // {}
  std::shared_ptr<commands::MoveHub> MoveHub;            // {"id", "address"}
  std::shared_ptr<script::Update> UpdateScript;
  std::shared_ptr<script::Execute> ExecuteScript;
  std::shared_ptr<script::UpdateTrigger> UpdateTrigger;
  std::shared_ptr<script::DeleteTrigger> DeleteTrigger;
  std::shared_ptr<commands::Unassign> Unassign;  // {"match"}
  // {"scope" (a scope key: "global", "match:<pattern>", "devices:<id>;<id>"), "key", "value"}
  std::shared_ptr<script::SetVariable> SetVariable;
};

// Reads an object (members by name without regard to case, unknown ones ignored) or null; any
// other value, or a member that does not read, is an error.
[[nodiscard]] Result<CommandInput> ReadCommandInput(const nlohmann::json& body);

// Nothing when `input` can be kept as it is: every text fits what the database keeps
// (commands/text_limits.h), those inside script lines included, and every effect is one a client
// may give; otherwise the error of the first misfit, naming the member and its field
// ("updateScript.name is longer than 255 characters").
[[nodiscard]] Status CheckStorable(const CommandInput& input);

// The command to send: the first present of assign, pairDevice, connectDevice, forgetDevice,
// searchDevices, addAlias, removeAlias, updateScript, executeScript, updateTrigger,
// deleteTrigger, unassign, setVariable, discoverHubs, moveHub; null when none is. A trigger sent
// without ID gets a new random one, in `input` too, so that the answer tells it; one that is not
// sent keeps the ID it was given.
CommandPtr TakeCommand(CommandInput& input);

// Every present member, in the order of the struct.
std::string CommandInputJson(const CommandInput& input);

}  // namespace quorbel::httpapiv1
