#include "services/uistate/moved_hub.h"

#include "device/moved_hub.h"
#include "events/device_events.h"
#include "services/script/variables.h"

namespace quorbel::uistate {

namespace {

template <typename Report>
std::optional<Report> movedReport(const std::shared_ptr<const Report>& report,
                                  const events::HubMoved& moved) {
  if (!report) return std::nullopt;
  Report copy = *report;
  copy.ID = device::MovedID(copy.ID, moved.From, moved.To);
  return copy;
}

void moveDevices(std::vector<Patch>& patches, const events::HubMoved& moved, const Data& data) {
  for (const auto& [id, device] : data.Devices) {
    if (!device::BelongsToHub(id, moved.From)) continue;
    DevicePatch gone;
    gone.ID = id;
    gone.Delete = true;
    patches.emplace_back(std::move(gone));
    DevicePatch back;
    back.ID = device::MovedID(id, moved.From, moved.To);
    back.HWMetadata = movedReport(device->HWMetadata, moved);
    back.HWState = movedReport(device->HWState, moved);
    back.DesiredState = device->DesiredState;
    back.Assignment = device->Assignment;
    back.DesiredColorRGB = device->DesiredColorRGB;
    back.ActiveColorRGB = device->ActiveColorRGB;
    back.Sensors = device->Sensors;
    const std::string newID = back.ID;
    patches.emplace_back(std::move(back));
    for (const std::string& alias : device->Aliases) {
      patches.emplace_back(DevicePatch{.ID = newID, .AddAlias = alias});
    }
  }
}

// An assignment keeps its devices' places: it is made anew with the moved IDs in order.
void moveAssignments(std::vector<Patch>& patches, const events::HubMoved& moved, const Data& data) {
  for (const auto& [id, assignment] : data.Assignments) {
    const std::string match = device::MovedPattern(assignment->Match, moved.From, moved.To);
    bool names = match != assignment->Match;
    for (const std::string& device : assignment->DeviceIDs.value_or(std::vector<std::string>{})) {
      names = names || device::BelongsToHub(device, moved.From);
    }
    if (!names) continue;
    patches.emplace_back(AssignmentPatch{.ID = id, .Delete = true});
    patches.emplace_back(AssignmentPatch{.ID = id,
                                         .Effect = assignment->Effect,
                                         .Variables = assignment->Variables,
                                         .Match = match,
                                         .Origin = assignment->Origin});
    for (const std::string& device : assignment->DeviceIDs.value_or(std::vector<std::string>{})) {
      patches.emplace_back(
          AssignmentPatch{.ID = id, .AddDeviceID = device::MovedID(device, moved.From, moved.To)});
    }
  }
}

void moveScripts(std::vector<Patch>& patches, const events::HubMoved& moved, const Data& data) {
  for (const auto& [name, lines] : data.Scripts) {
    std::vector<script::Line> movedLines = script::MovedLines(*lines, moved.From, moved.To);
    patches.emplace_back(ScriptPatch{.Name = name, .Lines = std::move(movedLines)});
  }
  for (const auto& [id, trigger] : data.Triggers) {
    patches.emplace_back(TriggerPatch{trigger->MovedHub(moved.From, moved.To)});
  }
}

void moveVariables(std::vector<Patch>& patches, const events::HubMoved& moved, const Data& data) {
  for (const auto& [scope, variables] : data.Variables) {
    const std::string movedScope = script::MovedScopeKey(scope, moved.From, moved.To);
    if (movedScope == scope) continue;
    for (const auto& [key, value] : *variables) {
      patches.emplace_back(VariablePatch{.Scope = scope, .Key = key, .Value = ""});
      patches.emplace_back(VariablePatch{.Scope = movedScope, .Key = key, .Value = value});
    }
  }
}

void moveHubs(std::vector<Patch>& patches, const events::HubMoved& moved, const Data& data) {
  const auto found = data.Hubs.find(moved.From);
  if (found == data.Hubs.end()) return;
  HubPatch gone;
  gone.ID = moved.From;
  gone.Delete = true;
  patches.emplace_back(std::move(gone));
  HubPatch back;
  static_cast<Hub&>(back) = *found->second;
  back.ID = moved.To;
  back.MovedTo.clear();
  patches.emplace_back(std::move(back));
}

}  // namespace

void AddMovedHubPatches(std::vector<Patch>& patches, const events::HubMoved& moved,
                        const Data& data) {
  moveDevices(patches, moved, data);
  moveAssignments(patches, moved, data);
  moveScripts(patches, moved, data);
  moveVariables(patches, moved, data);
  moveHubs(patches, moved, data);
}

}  // namespace quorbel::uistate
