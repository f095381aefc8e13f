// The commands of the script service: store a script (`Update`), run one (`Execute`), store or
// remove a trigger (`UpdateTrigger`, `DeleteTrigger`), with the JSON forms the HTTP interface
// reads them in; and the event it sends when a trigger fires (`TriggerRan`).
//
// Immutable once on the bus; safe to read from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"
#include "platform/uuid.h"
#include "services/script/line.h"
#include "services/script/trigger.h"

namespace quorbel::script {

// Stores a script under its name, replacing one of that name; an empty list is stored too.
struct Update final : Command {
  std::string Name;
  LineList Lines;
  std::string CommandDescription() const override;
};

// Runs the named script over the devices of `Match`.
struct Execute final : Command {
  std::string Name;
  std::string Match;
  std::string CommandDescription() const override;
};

// Stores the trigger under its ID, replacing one with that ID. Its JSON form is the trigger's.
struct UpdateTrigger final : Command, Trigger {
  UpdateTrigger() = default;
  explicit UpdateTrigger(Trigger trigger) : Trigger(std::move(trigger)) {}
  std::string CommandDescription() const override;
};

struct DeleteTrigger final : Command {
  platform::Uuid ID;
  std::string CommandDescription() const override;
};

// A trigger fired and its lines ran, at `Time`.
struct TriggerRan final : Event {
  TriggerRan() = default;
  TriggerRan(platform::Uuid id, std::chrono::system_clock::time_point time) : ID(id), Time(time) {}

  platform::Uuid ID;
  std::chrono::system_clock::time_point Time;

  // "script.TriggerRan(<id>)"
  std::string EventDescription() const override;
};

// When the trigger fires next, worked out when it is stored and again once that time has come;
// none for a trigger that fires on the devices' events, or whose time does not come within a
// year.
struct TriggerScheduled final : Event {
  TriggerScheduled() = default;
  TriggerScheduled(platform::Uuid id, std::optional<std::chrono::system_clock::time_point> next)
      : ID(id), Next(next) {}

  platform::Uuid ID;
  std::optional<std::chrono::system_clock::time_point> Next;

  // "script.TriggerScheduled(<id>, 2024-06-21T19:13:00Z)", or "none" for no time.
  std::string EventDescription() const override;
};

// {"name", "lines"}
nlohmann::json ToJson(const Update& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Update& command);
// {"name", "match"}
nlohmann::json ToJson(const Execute& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Execute& command);
// {"id"}
nlohmann::json ToJson(const DeleteTrigger& command);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeleteTrigger& command);

}  // namespace quorbel::script
