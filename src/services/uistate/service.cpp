#include "services/uistate/service.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "commands/device_commands.h"
#include "events/assignment_events.h"
#include "events/device_events.h"
#include "events/hardware_events.h"
#include "events/sun_events.h"
#include "events/trigger_events.h"
#include "platform/metrics.h"
#include "services/script/commands.h"
#include "services/script/variables.h"
#include "services/uistate/hub_status.h"
#include "services/uistate/moved_hub.h"

namespace quorbel::uistate {
namespace {

// The patches gathered before they go out whatever follows; one message never splits.
constexpr std::size_t kBatchLimit = 1024;

std::optional<color::RGB> rgbOf(const std::optional<color::Color>& color) {
  if (!color) return std::nullopt;
  std::optional<color::Color> converted = color->ToRGB();
  if (!converted) return std::nullopt;
  return converted->RGB;
}

DevicePatch desiredStatePatch(const std::string& id, const device::State& state) {
  return DevicePatch{.ID = id, .DesiredState = state, .DesiredColorRGB = rgbOf(state.Color)};
}

void addHardwareState(std::vector<Patch>& patches, const events::HardwareState& event) {
  patches.emplace_back(DevicePatch{.ID = event.ID, .HWState = event});
  if (std::optional<color::RGB> rgb = rgbOf(event.State.Color)) {
    patches.emplace_back(DevicePatch{.ID = event.ID, .ActiveColorRGB = rgb->Round()});
  } else {
    patches.emplace_back(DevicePatch{.ID = event.ID, .ClearActiveColorRGB = true});
  }
}

// The device leaves its old assignment (unless that one is gone already), joins the new one, and
// points at it.
void addDeviceAssigned(std::vector<Patch>& patches, const events::DeviceAssigned& event,
                       const Data& data) {
  auto device = data.Devices.find(event.DeviceID);
  if (device != data.Devices.end() && device->second->Assignment &&
      data.Assignments.contains(*device->second->Assignment)) {
    patches.emplace_back(
        AssignmentPatch{.ID = *device->second->Assignment, .RemoveDeviceID = event.DeviceID});
  }
  if (event.AssignmentID) {
    patches.emplace_back(AssignmentPatch{.ID = *event.AssignmentID, .AddDeviceID = event.DeviceID});
  }
  patches.emplace_back(DevicePatch{.ID = event.DeviceID,
                                   .Assignment = event.AssignmentID,
                                   .ClearAssignment = !event.AssignmentID.has_value()});
}

// A device whose forgetting the enforcer had not handled yet when it gave the device its place:
// the enforcer keeps that place, blank, so the assignment does too. The device stays gone.
void addForgottenDeviceAssigned(std::vector<Patch>& patches, const events::DeviceAssigned& event) {
  if (!event.AssignmentID) return;
  patches.emplace_back(AssignmentPatch{.ID = *event.AssignmentID, .AddDeviceID = event.DeviceID});
  patches.emplace_back(
      AssignmentPatch{.ID = *event.AssignmentID, .RemoveDeviceID = event.DeviceID});
}

// A forgotten hub takes the devices behind it along: those whose IDs continue its own with ":".
// Only devices the snapshot holds get patches: their places in their assignments are blanked, as
// the enforcer blanks them, and the devices go.
void addDeviceForgotten(std::vector<Patch>& patches, const events::DeviceForgotten& event,
                        const Data& data, std::set<std::string, std::less<>>& forgotten) {
  auto deletion = [&](const Device& device) {
    if (device.Assignment && data.Assignments.contains(*device.Assignment)) {
      patches.emplace_back(AssignmentPatch{.ID = *device.Assignment, .RemoveDeviceID = device.ID});
    }
    patches.emplace_back(DevicePatch{.ID = device.ID, .Delete = true});
    forgotten.insert(device.ID);
  };
  if (auto device = data.Devices.find(event.ID); device != data.Devices.end()) {
    deletion(*device->second);
  }
  const std::string first = event.ID + ":";
  const std::string beyond = event.ID + static_cast<char>(':' + 1);
  for (auto it = data.Devices.lower_bound(first), end = data.Devices.lower_bound(beyond); it != end;
       ++it) {
    deletion(*it->second);
  }
}

// A change that leaves the variable as it is makes no patch: scripts set the same values over and
// over.
void addVariable(std::vector<Patch>& patches, const script::SetVariable& change, const Data& data) {
  std::string scope = change.ScopeKey();
  std::string_view before;
  if (auto found = data.Variables.find(scope); found != data.Variables.end()) {
    if (auto value = found->second->find(change.Key); value != found->second->end()) {
      before = value->second;
    }
  }
  if (before == change.Value) return;
  patches.emplace_back(
      VariablePatch{.Scope = std::move(scope), .Key = change.Key, .Value = change.Value});
}

SunSettings sunSettingsOf(const events::SunDay& day) {
  SunSettings sun{.Latitude = day.Latitude,
                  .Longitude = day.Longitude,
                  .Elevation = day.Elevation,
                  .Missing = day.Missing,
                  .DayStart = day.Start,
                  .Dawn = day.Dawn,
                  .Sunrise = day.Sunrise,
                  .Noon = day.Noon,
                  .Sunset = day.Sunset,
                  .Dusk = day.Dusk,
                  .Daylight = day.Daylight};
  if (day.Date) {
    sun.Date = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(day.Date->year()),
                           static_cast<unsigned>(day.Date->month()),
                           static_cast<unsigned>(day.Date->day()));
    sun.DaylightStepMinutes = static_cast<int>(events::kDaylightStep.count());
  }
  return sun;
}

// The global variable of the sun's elevation, when the snapshot shows another value.
void addSunElevation(std::vector<Patch>& patches, const events::SunPosition& position,
                     const Data& data) {
  const script::SetVariable change = script::SunElevationChange(position.Elevation);
  const std::string scope(script::kGlobalScope);
  if (auto global = data.Variables.find(scope); global != data.Variables.end()) {
    if (auto shown = global->second->find(change.Key);
        shown != global->second->end() && shown->second == change.Value) {
      return;
    }
  }
  patches.emplace_back(VariablePatch{.Scope = scope, .Key = change.Key, .Value = change.Value});
}

}  // namespace

std::vector<Patch> Service::patchesForCommand(const CommandPtr& command) {
  std::vector<Patch> patches;
  if (auto* batch = As<commands::SetStateBatch>(command)) {
    patches.reserve(batch->States.size());
    for (const auto& [id, state] : batch->States) {
      if (!forgotten.contains(id)) patches.emplace_back(desiredStatePatch(id, state));
    }
  } else if (auto* set = As<commands::SetState>(command)) {
    if (!forgotten.contains(set->ID)) patches.emplace_back(desiredStatePatch(set->ID, set->State));
  } else if (auto* update = As<script::Update>(command)) {
    patches.emplace_back(ScriptPatch{.Name = update->Name, .Lines = update->Lines});
  } else if (auto* trigger = As<script::UpdateTrigger>(command)) {
    patches.emplace_back(TriggerPatch{static_cast<const script::Trigger&>(*trigger)});
  } else if (auto* deletion = As<script::DeleteTrigger>(command)) {
    TriggerPatch patch;
    patch.ID = deletion->ID;
    patch.Delete = true;
    patches.emplace_back(std::move(patch));
  } else if (auto* variable = As<script::SetVariable>(command)) {
    std::lock_guard lock(mu);
    addVariable(patches, *variable, data.View());
  } else if (As<commands::ConnectDevice>(command)) {
    std::lock_guard lock(mu);
    AddHubPatches(patches, command, data.View());
  }
  return patches;
}

template <typename Report>
bool Service::staleBehindFresh(const std::string& id, bool stale,
                               std::shared_ptr<const Report> Device::*report) {
  if (!stale) return false;
  std::lock_guard lock(mu);
  auto device = data.View().Devices.find(id);
  if (device == data.View().Devices.end()) return false;
  const auto& shown = (*device->second).*report;
  return shown && !shown->Stale;
}

std::vector<Patch> Service::patchesFor(const EventPtr& event) {
  std::vector<Patch> patches;
  if (auto* state = As<events::HardwareState>(event)) {
    forgotten.erase(state->ID);
    if (!staleBehindFresh(state->ID, state->Stale, &Device::HWState))
      addHardwareState(patches, *state);
  } else if (auto* metadata = As<events::HardwareMetadata>(event)) {
    forgotten.erase(metadata->ID);
    if (!staleBehindFresh(metadata->ID, metadata->Stale, &Device::HWMetadata))
      patches.emplace_back(DevicePatch{.ID = metadata->ID, .HWMetadata = *metadata});
  } else if (auto* added = As<events::AliasAdded>(event)) {
    if (!forgotten.contains(added->ID))
      patches.emplace_back(DevicePatch{.ID = added->ID, .AddAlias = added->Alias});
  } else if (auto* removed = As<events::AliasRemoved>(event)) {
    if (!forgotten.contains(removed->ID))
      patches.emplace_back(DevicePatch{.ID = removed->ID, .RemoveAlias = removed->Alias});
  } else if (auto* assigned = As<events::DeviceAssigned>(event)) {
    if (forgotten.contains(assigned->DeviceID)) {
      addForgottenDeviceAssigned(patches, *assigned);
    } else {
      std::lock_guard lock(mu);
      addDeviceAssigned(patches, *assigned, data.View());
    }
  } else if (auto* created = As<events::AssignmentCreated>(event)) {
    patches.emplace_back(AssignmentPatch{.ID = created->ID,
                                         .Effect = created->Effect,
                                         .Match = created->Match,
                                         .Origin = created->Origin});
  } else if (auto* narrowed = As<events::AssignmentNarrowed>(event)) {
    patches.emplace_back(AssignmentPatch{.ID = narrowed->ID, .Match = narrowed->Match});
  } else if (auto* ran = As<script::TriggerRan>(event)) {
    patches.emplace_back(TriggerRunPatch{.ID = ran->ID, .Time = ran->Time});
  } else if (auto* scheduled = As<script::TriggerScheduled>(event)) {
    patches.emplace_back(TriggerSchedulePatch{.ID = scheduled->ID, .Next = scheduled->Next});
  } else if (auto* day = As<events::SunDay>(event)) {
    patches.emplace_back(sunSettingsOf(*day));
  } else if (auto* sun = As<events::SunPosition>(event)) {
    std::lock_guard lock(mu);
    addSunElevation(patches, *sun, data.View());
  } else if (auto* gone = As<events::AssignmentRemoved>(event)) {
    patches.emplace_back(AssignmentPatch{.ID = gone->ID, .Delete = true});
  } else if (auto* variables = As<events::AssignmentVariables>(event)) {
    if (!variables->Map.empty()) {
      patches.emplace_back(AssignmentPatch{.ID = variables->ID, .Variables = variables->Map});
    }
  } else if (auto* motion = As<events::MotionSensed>(event)) {
    forgotten.erase(motion->ID);
    patches.emplace_back(DevicePatch{.ID = motion->ID,
                                     .Sensors = DeviceSensors{.LastMotion = motion->SecondsSince}});
  } else if (auto* temperature = As<events::TemperatureChanged>(event)) {
    forgotten.erase(temperature->ID);
    patches.emplace_back(DevicePatch{
        .ID = temperature->ID, .Sensors = DeviceSensors{.Temperature = temperature->Temperature}});
  } else if (auto* forgottenEvent = As<events::DeviceForgotten>(event)) {
    std::lock_guard lock(mu);
    addDeviceForgotten(patches, *forgottenEvent, data.View(), forgotten);
  } else if (auto* moved = As<events::HubMoved>(event)) {
    std::lock_guard lock(mu);
    AddMovedHubPatches(patches, *moved, data.View());
    return patches;
  }
  std::lock_guard lock(mu);
  AddHubPatches(patches, event, data.View());
  return patches;
}

void Service::HandleEvent(EventBus* bus, const EventPtr& event) {
  publish(patchesFor(event));
  sendWhenMany(bus);
}

bool Service::Hears(std::string_view audience) const {
  return audience == commands::kStateBatchAudience;
}

void Service::HandleCommand(EventBus* bus, const CommandPtr& command) {
  publish(patchesForCommand(command));
  sendWhenMany(bus);
}

void Service::sendWhenMany(EventBus* bus) {
  // A long backlog (a flood of commands, the replay at start) goes out in parts, so that the
  // others see its first changes before the worker is through with it.
  if (unsent.size() >= kBatchLimit) QueueDrained(bus);
}

void Service::publish(std::vector<Patch> patches) {
  if (patches.empty()) return;
  static const platform::Counter applied =
      platform::ProcessMetrics()
          .Counters("quorbel4_uistate_patches_total",
                    "Patches the UI state applied to its snapshot and put on the bus.")
          .CounterWith({});
  applied.Add(static_cast<double>(patches.size()));
  {
    std::lock_guard lock(mu);
    data.Apply(patches);
  }
  // One allocation for all of them: each event shares the ownership of the whole list, so a
  // step of an effect does not allocate and move a record-sized patch per device. A patch kept
  // alone (the newest one of a device, until every subscriber has had it) keeps its list too; the
  // next step of an effect releases the one before.
  auto kept = std::make_shared<const std::vector<Patch>>(std::move(patches));
  unsent.reserve(unsent.size() + kept->size());
  for (const Patch& patch : *kept) unsent.emplace_back(kept, &patch);
}

void Service::QueueDrained(EventBus* bus) {
  if (unsent.empty()) return;
  bus->RunEvent(std::make_shared<const PatchBatch>(std::exchange(unsent, {})));
}

std::shared_ptr<Service> NewService() { return std::make_shared<Service>(); }

}  // namespace quorbel::uistate
