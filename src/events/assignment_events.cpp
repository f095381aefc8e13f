#include "events/assignment_events.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "events/description_text.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::events {

std::string AssignmentCreated::EventDescription() const {
  return fmt::format("AssignmentCreated(id={}, match={}, effect={})", ID.String(), Match,
                     EffectText(Effect));
}

std::string AssignmentNarrowed::EventDescription() const {
  return fmt::format("AssignmentNarrowed(id={}, match={})", ID.String(), Match);
}

std::string AssignmentRemoved::EventDescription() const {
  return fmt::format("AssignmentRemoved(id={})", ID.String());
}

std::string AssignmentVariables::EventDescription() const {
  std::vector<std::string_view> keys;
  keys.reserve(Map.size());
  for (const auto& [key, value] : Map) keys.push_back(key);
  return fmt::format("AssignmentVariables(id={}, keys=[{}])", ID.String(), fmt::join(keys, ","));
}

std::string AssignmentVariables::VerboseKey() const { return "AssignmentVariables"; }

std::string DeviceAssigned::EventDescription() const {
  return fmt::format("DeviceAssigned(device={}, {})", DeviceID,
                     AssignmentID ? AssignmentID->String() : "<nil>");
}

nlohmann::json ToJson(const DeviceAssigned& event) {
  return jsontools::WriteObject("deviceId", event.DeviceID, "assignmentId", event.AssignmentID);
}

Status FromJson(const nlohmann::json& json, DeviceAssigned& event) {
  return jsontools::ReadObject(json, "deviceId", event.DeviceID, "assignmentId",
                               event.AssignmentID);
}

}  // namespace quorbel::events
