#include "services/uistate/patch.h"

#include <fmt/format.h>

#include "effects/serializable.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::uistate {
namespace {

using jsontools::OmitEmpty;
using jsontools::ReadObject;
using jsontools::WriteObject;

std::string colorText(const color::RGB& rgb) { return color::Color{.RGB = rgb}.String(); }

std::string describeDevice(const DevicePatch& patch) {
  std::string change = "...other";
  if (patch.DesiredState) {
    change = "desiredState=" + patch.DesiredState->String();
  } else if (patch.HWState) {
    change = "hwState";
  } else if (patch.HWMetadata) {
    change = "hwMetadata";
  } else if (patch.AddAlias) {
    change = "addAlias";
  } else if (patch.RemoveAlias) {
    change = "removeAlias";
  } else if (patch.ActiveColorRGB) {
    change = "activeColorRgb=" + colorText(*patch.ActiveColorRGB);
  } else if (patch.DesiredColorRGB) {
    change = "desiredColorRgb=" + colorText(*patch.DesiredColorRGB);
  }
  return fmt::format("uistate.Patch(device={}, {})", patch.ID, change);
}

}  // namespace

std::string Patch::EventDescription() const {
  if (Device) return describeDevice(*Device);
  if (Assignment) return fmt::format("uistate.Patch(assignment={})", Assignment->ID.String());
  if (Script) return fmt::format("uistate.Patch(script={})", Script->Name);
  if (TriggerRun) return fmt::format("uistate.Patch(triggerRun={})", TriggerRun->ID.String());
  if (Hub) return fmt::format("uistate.Patch(hub={})", Hub->ID);
  if (Variable) return fmt::format("uistate.Patch(variable={})", Variable->Scope);
  if (TriggerSchedule)
    return fmt::format("uistate.Patch(triggerSchedule={})", TriggerSchedule->ID.String());
  if (Sun) return "uistate.Patch(settings=sun)";
  return "uistate.Patch";
}

std::string Patch::VerboseKey() const { return "uistate.Patch"; }

std::string PatchBatch::EventDescription() const {
  return fmt::format("uistate.PatchBatch({} patches)", Patches.size());
}

nlohmann::json ToJson(const DevicePatch& patch) {
  return WriteObject(
      "id", OmitEmpty(patch.ID), "hwMetadata", OmitEmpty(patch.HWMetadata), "hwState",
      OmitEmpty(patch.HWState), "desiredState", OmitEmpty(patch.DesiredState), "addAlias",
      OmitEmpty(patch.AddAlias), "removeAlias", OmitEmpty(patch.RemoveAlias), "assignment",
      OmitEmpty(patch.Assignment), "clearAssignment", OmitEmpty(patch.ClearAssignment),
      "desiredColorRgb", OmitEmpty(patch.DesiredColorRGB), "activeColorRgb",
      OmitEmpty(patch.ActiveColorRGB), "clearActiveColorRGB", OmitEmpty(patch.ClearActiveColorRGB),
      "sensors", OmitEmpty(patch.Sensors), "delete", OmitEmpty(patch.Delete));
}

Status FromJson(const nlohmann::json& json, DevicePatch& patch) {
  return ReadObject(json, "id", patch.ID, "hwMetadata", patch.HWMetadata, "hwState", patch.HWState,
                    "desiredState", patch.DesiredState, "addAlias", patch.AddAlias, "removeAlias",
                    patch.RemoveAlias, "assignment", patch.Assignment, "clearAssignment",
                    patch.ClearAssignment, "desiredColorRgb", patch.DesiredColorRGB,
                    "activeColorRgb", patch.ActiveColorRGB, "clearActiveColorRGB",
                    patch.ClearActiveColorRGB, "sensors", patch.Sensors, "delete", patch.Delete);
}

nlohmann::json ToJson(const AssignmentPatch& patch) {
  nlohmann::json object = WriteObject("id", patch.ID, "addDeviceId", OmitEmpty(patch.AddDeviceID),
                                      "removeDeviceId", OmitEmpty(patch.RemoveDeviceID));
  if (patch.Effect) object["effect"] = effects::ToJson(patch.Effect);
  jsontools::PutEach(object, "variables", OmitEmpty(patch.Variables), "delete",
                     OmitEmpty(patch.Delete), "match", OmitEmpty(patch.Match), "origin",
                     OmitEmpty(patch.Origin));
  return object;
}

Status FromJson(const nlohmann::json& json, AssignmentPatch& patch) {
  if (auto status =
          ReadObject(json, "id", patch.ID, "addDeviceId", patch.AddDeviceID, "removeDeviceId",
                     patch.RemoveDeviceID, "variables", patch.Variables, "delete", patch.Delete,
                     "match", patch.Match, "origin", patch.Origin);
      !status) {
    return status;
  }
  return ReadEffectMember(json, patch.Effect);
}

nlohmann::json ToJson(const ScriptPatch& patch) {
  return WriteObject("Name", patch.Name, "Lines", patch.Lines);
}

Status FromJson(const nlohmann::json& json, ScriptPatch& patch) {
  return ReadObject(json, "Name", patch.Name, "Lines", patch.Lines);
}

nlohmann::json ToJson(const TriggerPatch& patch) {
  nlohmann::json object = script::ToJson(static_cast<const script::Trigger&>(patch));
  jsontools::Put(object, "delete", patch.Delete, jsontools::WhenEmpty::LeaveOut);
  return object;
}

Status FromJson(const nlohmann::json& json, TriggerPatch& patch) {
  if (auto status = script::FromJson(json, static_cast<script::Trigger&>(patch)); !status) {
    return status;
  }
  return jsontools::Get(json, "delete", patch.Delete);
}

nlohmann::json ToJson(const TriggerRunPatch& patch) {
  return WriteObject("id", patch.ID, "time", patch.Time);
}

Status FromJson(const nlohmann::json& json, TriggerRunPatch& patch) {
  return ReadObject(json, "id", patch.ID, "time", patch.Time);
}

nlohmann::json ToJson(const TriggerSchedulePatch& patch) {
  return WriteObject("id", patch.ID, "next", patch.Next);
}

Status FromJson(const nlohmann::json& json, TriggerSchedulePatch& patch) {
  return ReadObject(json, "id", patch.ID, "next", patch.Next);
}

nlohmann::json ToJson(const HubPatch& patch) {
  nlohmann::json object = ToJson(static_cast<const Hub&>(patch));
  jsontools::Put(object, "delete", patch.Delete, jsontools::WhenEmpty::LeaveOut);
  return object;
}

Status FromJson(const nlohmann::json& json, HubPatch& patch) {
  if (auto status = FromJson(json, static_cast<Hub&>(patch)); !status) return status;
  return jsontools::Get(json, "delete", patch.Delete);
}

nlohmann::json ToJson(const VariablePatch& patch) {
  return WriteObject("scope", patch.Scope, "key", patch.Key, "value", patch.Value);
}

Status FromJson(const nlohmann::json& json, VariablePatch& patch) {
  return ReadObject(json, "scope", patch.Scope, "key", patch.Key, "value", patch.Value);
}

nlohmann::json ToJson(const Patch& patch) {
  return WriteObject("assignment", OmitEmpty(patch.Assignment), "device", OmitEmpty(patch.Device),
                     "script", OmitEmpty(patch.Script), "trigger", OmitEmpty(patch.Trigger),
                     "triggerRun", OmitEmpty(patch.TriggerRun), "triggerSchedule",
                     OmitEmpty(patch.TriggerSchedule), "hub", OmitEmpty(patch.Hub), "variable",
                     OmitEmpty(patch.Variable), "sun", OmitEmpty(patch.Sun));
}

Status FromJson(const nlohmann::json& json, Patch& patch) {
  return ReadObject(json, "assignment", patch.Assignment, "device", patch.Device, "script",
                    patch.Script, "trigger", patch.Trigger, "triggerRun", patch.TriggerRun,
                    "triggerSchedule", patch.TriggerSchedule, "hub", patch.Hub, "variable",
                    patch.Variable, "sun", patch.Sun);
}

}  // namespace quorbel::uistate
