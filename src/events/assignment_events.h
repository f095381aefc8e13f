// Events of the effect enforcer about assignments: created, narrowed, removed, the variables that
// drive a variable effect, and devices coming under an assignment or leaving it.
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace quorbel::events {

struct AssignmentCreated final : Event {
  platform::Uuid ID;
  std::string Match;
  EffectPtr Effect;
  std::string Origin;  // who made it (see commands::Assign); not part of the description

  std::string EventDescription() const override;
};

// Devices left the assignment through `Unassign` and it goes on with the rest: `Match` now names
// exactly the devices it holds, so that it takes only those again when it is made anew at start.
struct AssignmentNarrowed final : Event {
  platform::Uuid ID;
  std::string Match;

  std::string EventDescription() const override;
};

struct AssignmentRemoved final : Event {
  platform::Uuid ID;

  std::string EventDescription() const override;
};

// Verbose, key "AssignmentVariables".
struct AssignmentVariables final : Event, Verbose {
  platform::Uuid ID;
  std::map<std::string, double> Map;

  // The keys in the map's (sorted) order.
  std::string EventDescription() const override;
  std::string VerboseKey() const override;
};

// AssignmentID absent: the device is under no assignment any more.
struct DeviceAssigned final : Event {
  std::string DeviceID;
  std::optional<platform::Uuid> AssignmentID;

  std::string EventDescription() const override;
};

// {"deviceId", "assignmentId" (null when absent)}
nlohmann::json ToJson(const DeviceAssigned& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeviceAssigned& event);

}  // namespace quorbel::events
