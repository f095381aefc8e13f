// The change records of the UI snapshot (`Patch` with its device, assignment, script, trigger,
// hub and variable members) and their JSON forms. A `Patch` is also the event through which the UI
// state service tells the rest of the system about every change, in the order in which it applied
// them.
//
// Values: once put on the bus as std::shared_ptr<const Patch> a patch is never changed, and any
// thread may read it. `Data::WithPatch` (data.h) holds the rules for applying them.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "device/state.h"
#include "events/hardware_events.h"
#include "internal/color/color.h"
#include "platform/result.h"
#include "platform/uuid.h"
#include "services/script/line.h"
#include "services/script/trigger.h"
#include "services/uistate/data.h"

namespace quorbel::uistate {

// Present (or true) fields say what changes; the rest leave the device as it is.
struct DevicePatch {
  std::string ID{};
  std::optional<events::HardwareMetadata> HWMetadata{};
  std::optional<events::HardwareState> HWState{};
  std::optional<device::State> DesiredState{};
  std::optional<std::string> AddAlias{};
  std::optional<std::string> RemoveAlias{};
  std::optional<platform::Uuid> Assignment{};
  bool ClearAssignment = false;
  std::optional<color::RGB> DesiredColorRGB{};
  std::optional<color::RGB> ActiveColorRGB{};
  bool ClearActiveColorRGB = false;
  std::optional<DeviceSensors> Sensors{};  // only its present readings replace the device's
  bool Delete = false;
};

struct AssignmentPatch {
  platform::Uuid ID{};
  std::optional<std::string> AddDeviceID{};
  std::optional<std::string> RemoveDeviceID{};  // blanked in the list, never removed from it
  EffectPtr Effect{};                           // null when absent
  std::optional<std::map<std::string, double>> Variables{};  // replaces the whole map
  bool Delete = false;
  std::optional<std::string> Match{};
  std::optional<std::string> Origin{};
};

// Stores the lines under the name; no lines (absent or empty) removes the script.
struct ScriptPatch {
  std::string Name{};
  script::LineList Lines{};
};

// The trigger as stored, or (with Delete) only its ID. A stored trigger keeps its last run.
struct TriggerPatch : script::Trigger {
  bool Delete = false;
};

// The trigger fired at `Time`; a trigger the snapshot does not hold is left alone.
struct TriggerRunPatch {
  platform::Uuid ID{};
  std::chrono::system_clock::time_point Time{};
};

// When the trigger fires next (none: no time is planned); a trigger the snapshot does not hold is
// left alone.
struct TriggerSchedulePatch {
  platform::Uuid ID{};
  std::optional<std::chrono::system_clock::time_point> Next{};
};

// The hub as it now stands, or (with Delete) only its ID.
struct HubPatch : Hub {
  bool Delete = false;
};

// Sets one variable; an empty value removes it, and a scope left without variables goes.
struct VariablePatch {
  std::string Scope{};  // the scope key
  std::string Key{};
  std::string Value{};
};

// Normally carries one member; several are applied in the order device, assignment, script,
// trigger, trigger run, trigger schedule, hub, variable, sun (which replaces the settings' sun
// entry). Verbose, key "uistate.Patch".
struct Patch final : Event, Verbose {
  Patch() = default;
  explicit Patch(DevicePatch device) : Device(std::move(device)) {}
  explicit Patch(AssignmentPatch assignment) : Assignment(std::move(assignment)) {}
  explicit Patch(ScriptPatch script) : Script(std::move(script)) {}
  explicit Patch(TriggerPatch trigger) : Trigger(std::move(trigger)) {}
  explicit Patch(TriggerRunPatch run) : TriggerRun(std::move(run)) {}
  explicit Patch(HubPatch hub) : Hub(std::move(hub)) {}
  explicit Patch(VariablePatch variable) : Variable(std::move(variable)) {}
  explicit Patch(TriggerSchedulePatch schedule) : TriggerSchedule(std::move(schedule)) {}
  explicit Patch(SunSettings sun) : Sun(std::move(sun)) {}

  std::optional<AssignmentPatch> Assignment{};
  std::optional<DevicePatch> Device{};
  std::optional<ScriptPatch> Script{};
  std::optional<TriggerPatch> Trigger{};
  std::optional<TriggerRunPatch> TriggerRun{};
  std::optional<HubPatch> Hub{};
  std::optional<VariablePatch> Variable{};
  std::optional<TriggerSchedulePatch> TriggerSchedule{};
  std::optional<SunSettings> Sun{};

  // Names the device and its most telling change, the assignment, the script, the trigger that
  // ran, the hub or the variable's scope ("uistate.Patch(device=hue:1:2, desiredState=(on))");
  // a trigger patch is "uistate.Patch".
  std::string EventDescription() const override;
  std::string VerboseKey() const override;
};

// The audience of PatchBatch: a service that applies the UI state's patches hears it.
inline constexpr std::string_view kPatchAudience = "uistate.patches";

// The patches the UI state service applied in one go, in order, as one bus message: the bus logs
// each of them as if it had been sent alone. Every part is a `Patch`. Sent only to the services
// that hear kPatchAudience.
struct PatchBatch final : Event, Bundle, Addressed {
  explicit PatchBatch(std::vector<EventPtr> patches) : Patches(std::move(patches)) {}

  const std::vector<EventPtr> Patches;

  std::span<const EventPtr> Parts() const override { return Patches; }
  std::string_view Audience() const override { return kPatchAudience; }
  // "uistate.PatchBatch(3 patches)"
  std::string EventDescription() const override;
};

// {"id", "hwMetadata", "hwState", "desiredState", "addAlias", "removeAlias", "assignment",
// "clearAssignment", "desiredColorRgb", "activeColorRgb", "clearActiveColorRGB", "sensors",
// "delete"}, each left out when absent, false or (the ID) empty.
nlohmann::json ToJson(const DevicePatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DevicePatch& patch);

// {"id", "addDeviceId", "removeDeviceId", "effect", "variables", "delete", "match", "origin"},
// all but "id" left out when absent or false.
nlohmann::json ToJson(const AssignmentPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, AssignmentPatch& patch);

// {"Name", "Lines"}, capitalised.
nlohmann::json ToJson(const ScriptPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, ScriptPatch& patch);

// The trigger's own object with "delete" (left out when false) added.
nlohmann::json ToJson(const TriggerPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, TriggerPatch& patch);

// {"id", "time"}
nlohmann::json ToJson(const TriggerRunPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, TriggerRunPatch& patch);

// {"id", "next"}
nlohmann::json ToJson(const TriggerSchedulePatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, TriggerSchedulePatch& patch);

// The hub's own object with "delete" (left out when false) added.
nlohmann::json ToJson(const HubPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, HubPatch& patch);

// {"scope", "key", "value"}
nlohmann::json ToJson(const VariablePatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, VariablePatch& patch);

// {"assignment", "device", "script", "trigger", "triggerRun", "triggerSchedule", "hub",
// "variable", "sun"}, each left out when absent.
nlohmann::json ToJson(const Patch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Patch& patch);

}  // namespace quorbel::uistate
