// The change records of the UI snapshot (`Patch` with its device, assignment, script and trigger
// members) and their JSON forms. A `Patch` is also the event through which the UI state service
// tells the rest of the system about every change, in the order in which it applied them.
//
// Values: once put on the bus as std::shared_ptr<const Patch> a patch is never changed, and any
// thread may read it. `Data::WithPatch` (data.h) holds the rules for applying them.
#pragma once

#include <map>
#include <optional>
#include <string>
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
};

// Stores the lines under the name; no lines (absent or empty) removes the script.
struct ScriptPatch {
  std::string Name{};
  script::LineList Lines{};
};

// The trigger as stored, or (with Delete) only its ID.
struct TriggerPatch : script::Trigger {
  bool Delete = false;
};

// Normally carries one member; several are applied in the order device, assignment, script,
// trigger. Verbose, key "uistate.Patch".
struct Patch final : Event, Verbose {
  Patch() = default;
  explicit Patch(DevicePatch device) : Device(std::move(device)) {}
  explicit Patch(AssignmentPatch assignment) : Assignment(std::move(assignment)) {}
  explicit Patch(ScriptPatch script) : Script(std::move(script)) {}
  explicit Patch(TriggerPatch trigger) : Trigger(std::move(trigger)) {}

  std::optional<AssignmentPatch> Assignment{};
  std::optional<DevicePatch> Device{};
  std::optional<ScriptPatch> Script{};
  std::optional<TriggerPatch> Trigger{};

  // Names the device and its most telling change, the assignment or the script
  // ("uistate.Patch(device=hue:1:2, desiredState=(on))"); a trigger patch is "uistate.Patch".
  std::string EventDescription() const override;
  std::string VerboseKey() const override;
};

// {"id", "hwMetadata", "hwState", "desiredState", "addAlias", "removeAlias", "assignment",
// "clearAssignment", "desiredColorRgb", "activeColorRgb", "clearActiveColorRGB", "sensors",
// "delete"}, each left out when absent, false or (the ID) empty.
nlohmann::json ToJson(const DevicePatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DevicePatch& patch);

// {"id", "addDeviceId", "removeDeviceId", "effect", "variables", "delete"}, all but "id" left
// out when absent or false.
nlohmann::json ToJson(const AssignmentPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, AssignmentPatch& patch);

// {"Name", "Lines"}, capitalised.
nlohmann::json ToJson(const ScriptPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, ScriptPatch& patch);

// The trigger's own object with "delete" (left out when false) added.
nlohmann::json ToJson(const TriggerPatch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, TriggerPatch& patch);

// {"assignment", "device", "script", "trigger"}, each left out when absent.
nlohmann::json ToJson(const Patch& patch);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Patch& patch);

}  // namespace quorbel::uistate
