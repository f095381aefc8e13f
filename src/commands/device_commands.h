// Commands addressed to the drivers: pairing with, connecting to, searching for and forgetting
// hubs, and the desired states of devices (`SetState`, and `SetStateBatch`, which the effect
// enforcer sends at every step). `Matches` tells a driver whether a command is meant for it, by
// the driver name before the first ":" of the ID.
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "device/state.h"
#include "platform/result.h"

namespace quorbel::commands {

// What the hub commands share: the hub's ID ("hue:10.0.0.20") and the driver test on it.
struct HubCommand : Command {
  HubCommand() = default;
  explicit HubCommand(std::string id) : ID(std::move(id)) {}

  std::string ID;

  // Everything after the first ":" when the text before it is `driver`; nullopt otherwise.
  std::optional<std::string> Matches(std::string_view driver) const;
};

// A hub command with a credential or pairing code, which descriptions always mask.
struct CredentialCommand : HubCommand {
  CredentialCommand() = default;
  CredentialCommand(std::string id, std::string apiKey)
      : HubCommand(std::move(id)), APIKey(std::move(apiKey)) {}

  std::string APIKey;

 protected:
  // "<name>(<id>, <masked key>)"
  std::string describe(std::string_view name) const;
};

// Connect to a hub with known credentials. Extras: further connection data stored with them
// (a Hue bridge's "certificatePin"); not part of the description.
struct ConnectDevice final : CredentialCommand {
  using CredentialCommand::CredentialCommand;

  std::map<std::string, std::string> Extras;

  std::string CommandDescription() const override;
};

// Pair with a hub; APIKey carries a pairing code where the driver needs one.
struct PairDevice final : CredentialCommand {
  using CredentialCommand::CredentialCommand;
  std::string CommandDescription() const override;
};

// Search the network for hubs of one driver; Hint is driver-specific.
struct SearchDevices final : HubCommand {
  SearchDevices() = default;
  SearchDevices(std::string id, std::string hint)
      : HubCommand(std::move(id)), Hint(std::move(hint)) {}

  std::string Hint;

  std::string CommandDescription() const override;
};

// Look for hubs on the network; the newest findings come as events::HubsDiscovered.
struct DiscoverHubs final : Command {
  // "DiscoverHubs()"
  std::string CommandDescription() const override;
};

// Move a paired hub ("hue:10.0.0.20") to another address, once the hub there proves to be the
// same one: its devices, names, rooms, assignments, triggers and scripts follow it.
struct MoveHub final : HubCommand {
  MoveHub() = default;
  MoveHub(std::string id, std::string address)
      : HubCommand(std::move(id)), Address(std::move(address)) {}

  std::string Address;

  // "MoveHub(<id>, <address>)"
  std::string CommandDescription() const override;
};

struct ForgetDevice final : Command {
  ForgetDevice() = default;
  explicit ForgetDevice(std::string id) : ID(std::move(id)) {}

  std::string ID;

  std::string CommandDescription() const override;
};

// One device's state. Verbose, key "SetState"; described as "SetState(<id>, <state>)".
struct SetState final : Command, Verbose {
  SetState() = default;
  SetState(std::string id, device::State state) : ID(std::move(id)), State(std::move(state)) {}

  std::string ID;
  device::State State;

  std::string CommandDescription() const override;
  std::string VerboseKey() const override;
  // The hub's own ID (the part after "<driver>:" up to the next ":", or all of it) when the ID
  // begins with `driver` and ":"; nullopt otherwise.
  std::optional<std::string> Matches(std::string_view driver) const;
};

// The audience of SetStateBatch: the services that put desired states on devices or show them.
inline constexpr std::string_view kStateBatchAudience = "device.states";

// The desired states of many devices, by device ID. Verbose, key "SetStateBatch". Sent only to the
// services that hear kStateBatchAudience: an effect sends one every step. `Urgent` names the
// devices whose state somebody asked for just now (the first step of a new assignment, or a
// state that does not animate), which drivers send ahead of an animation's steps.
struct SetStateBatch final : Command, Verbose, Addressed {
  SetStateBatch() = default;
  explicit SetStateBatch(std::map<std::string, device::State> states) : States(std::move(states)) {}

  std::map<std::string, device::State> States;
  std::set<std::string> Urgent;

  std::string CommandDescription() const override;
  std::string VerboseKey() const override;
  std::string_view Audience() const override { return kStateBatchAudience; }
};

// {"id", "apiKey"}: PairDevice.
nlohmann::json ToJson(const CredentialCommand& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, CredentialCommand& command);
// {"id", "apiKey", "extras" (left out when empty)}
nlohmann::json ToJson(const ConnectDevice& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, ConnectDevice& command);
// {"id", "hint"}
nlohmann::json ToJson(const SearchDevices& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, SearchDevices& command);
// {}
nlohmann::json ToJson(const DiscoverHubs& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DiscoverHubs& command);
// {"id", "address"}
nlohmann::json ToJson(const MoveHub& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, MoveHub& command);
// {"id"}
nlohmann::json ToJson(const ForgetDevice& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, ForgetDevice& command);
// {"<device ID>": <state>, ...}
nlohmann::json ToJson(const SetStateBatch& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, SetStateBatch& command);

}  // namespace quorbel::commands
