#include "services/uistate/patch_footprint.h"

#include <functional>
#include <string>

#include "services/uistate/patch.h"

namespace quorbel::uistate {
namespace {

// The fields of a device record that patches read or change.
enum DeviceField : std::uint32_t {
  HWState = 1 << 0,
  HWMetadata = 1 << 1,
  DesiredState = 1 << 2,
  Aliases = 1 << 3,
  Name = 1 << 4,
  Icon = 1 << 5,
  AssignmentID = 1 << 6,
  DesiredColor = 1 << 7,
  ActiveColor = 1 << 8,
  LastMotion = 1 << 9,
  Temperature = 1 << 10,
};

// The fields of an assignment record; Exists because only a patch with the effect makes one.
enum AssignmentField : std::uint32_t {
  Exists = 1 << 0,
  Effect = 1 << 1,
  DeviceIDs = 1 << 2,
  Variables = 1 << 3,
  Match = 1 << 4,
  Origin = 1 << 5,
};

// The fields of a trigger record: a stored trigger keeps its last run, and a run changes only a
// trigger that exists.
enum TriggerField : std::uint32_t {
  TriggerExists = 1 << 0,
  TriggerFields = 1 << 1,
  LastRun = 1 << 2,
  NextRun = 1 << 3,
};

constexpr std::uint32_t kEverything = ~std::uint32_t{0};

PatchFootprint whole() { return {"", 0, kEverything, true}; }

// The plain members set their fields and read nothing, so a newer patch with the same members
// makes an older one moot. A hardware state also adds the name alias and the name its record
// lacks, from the state's internal name, and metadata sets the icon unless an alias chose one:
// a newer one stands in for an older one only with the same internal name. An alias added or
// removed again changes nothing.
PatchFootprint deviceFootprint(const DevicePatch& patch) {
  if (patch.Delete) return whole();
  PatchFootprint footprint;
  std::string& key = footprint.key;
  auto plain = [&](bool present, std::uint32_t field, char letter) {
    if (!present) return;
    footprint.writes |= field;
    key += letter;
  };
  plain(patch.DesiredState.has_value(), DesiredState, 'd');
  plain(patch.Assignment.has_value() || patch.ClearAssignment, AssignmentID, 'a');
  plain(patch.DesiredColorRGB.has_value(), DesiredColor, 'c');
  plain(patch.ActiveColorRGB.has_value() || patch.ClearActiveColorRGB, ActiveColor, 'r');
  plain(patch.Sensors && patch.Sensors->LastMotion, LastMotion, 'm');
  plain(patch.Sensors && patch.Sensors->Temperature, Temperature, 't');
  if (patch.HWMetadata) {
    footprint.reads |= Aliases;
    footprint.writes |= HWMetadata | Icon;
    key += 'M';
  }
  const int aliasAndStateMembers =
      patch.HWState.has_value() + patch.AddAlias.has_value() + patch.RemoveAlias.has_value();
  if (aliasAndStateMembers == 0) return footprint;
  if (aliasAndStateMembers > 1 || !key.empty()) {
    footprint.key.clear();
    footprint.reads = footprint.writes = kEverything;
    return footprint;
  }
  if (patch.HWState) {
    footprint.reads = Aliases | Name;
    footprint.writes = HWState | Aliases | Name;
    key = "S:" + patch.HWState->InternalName;
  } else if (patch.AddAlias) {
    footprint.reads = Aliases;
    footprint.writes = Aliases | Name | Icon;
    key = "+:" + *patch.AddAlias;
  } else {
    footprint.reads = Aliases;
    footprint.writes = Aliases;
    key = "-:" + *patch.RemoveAlias;
  }
  return footprint;
}

// Device IDs are added and blanked in place: never the same twice, so never stood in for.
PatchFootprint assignmentFootprint(const AssignmentPatch& patch) {
  if (patch.Delete) return whole();
  PatchFootprint footprint;
  const std::uint32_t plain = (patch.Variables ? std::uint32_t{Variables} : 0) |
                              (patch.Match ? std::uint32_t{Match} : 0) |
                              (patch.Origin ? std::uint32_t{Origin} : 0);
  if (patch.AddDeviceID || patch.RemoveDeviceID) {
    footprint.reads = Exists | DeviceIDs;
    footprint.writes = DeviceIDs | (patch.Effect ? std::uint32_t{Exists | Effect} : 0) | plain;
    return footprint;
  }
  if (patch.Effect) {
    footprint.writes = Exists | Effect;
    footprint.key = "e";
  } else {
    footprint.reads = Exists;
  }
  footprint.writes |= plain;
  if (patch.Variables) footprint.key += "v";
  if (patch.Match) footprint.key += "m";
  if (patch.Origin) footprint.key += "o";
  return footprint;
}

PatchFootprint triggerFootprint(const TriggerPatch& patch) {
  if (patch.Delete) return whole();
  return {"f", 0, TriggerExists | TriggerFields, false};
}

PatchFootprint triggerRunFootprint() { return {"r", TriggerExists, LastRun, false}; }

PatchFootprint triggerScheduleFootprint() { return {"n", TriggerExists, NextRun, false}; }

// Variables of one scope are set one by one: sets of different names commute (a scope is shown
// exactly while it holds a variable), and a newer set of a name makes an older one moot. Each
// name stands for a bit; two names that share one are merely kept apart.
PatchFootprint variableFootprint(const VariablePatch& patch) {
  const std::uint32_t name = std::uint32_t{1} << (std::hash<std::string>{}(patch.Key) % 32);
  return {"k:" + patch.Key, 0, name, false};
}

}  // namespace

PatchFootprint FootprintOf(const Patch& patch) {
  const int members = patch.Device.has_value() + patch.Assignment.has_value() +
                      patch.Script.has_value() + patch.Trigger.has_value() +
                      patch.TriggerRun.has_value() + patch.TriggerSchedule.has_value() +
                      patch.Hub.has_value() + patch.Variable.has_value() + patch.Sun.has_value();
  if (members != 1) return {"", kEverything, kEverything, false};
  if (patch.Device) return deviceFootprint(*patch.Device);
  if (patch.Assignment) return assignmentFootprint(*patch.Assignment);
  if (patch.Trigger) return triggerFootprint(*patch.Trigger);
  if (patch.TriggerRun) return triggerRunFootprint();
  if (patch.TriggerSchedule) return triggerScheduleFootprint();
  if (patch.Variable) return variableFootprint(*patch.Variable);
  // A script, a hub or the sun's settings are stored whole, or removed.
  return whole();
}

}  // namespace quorbel::uistate
