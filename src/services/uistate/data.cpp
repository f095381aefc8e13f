#include "services/uistate/data.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "device/pointer.h"
#include "effects/serializable.h"
#include "internal/jsontools/json_fields.h"
#include "internal/jsontools/json_text.h"
#include "services/uistate/patch.h"

namespace quorbel::uistate {
namespace {

using jsontools::OmitEmpty;
using jsontools::ReadObject;
using jsontools::WriteObject;

constexpr std::string_view iconAliasPrefix = "quorbel:icon:";
// Without the colon: any alias of this family keeps the icon the user chose.
constexpr std::string_view iconAliasFamily = "quorbel:icon";

bool anyAliasStartsWith(const std::vector<std::string>& aliases, std::string_view prefix) {
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](const std::string& alias) { return alias.starts_with(prefix); });
}

// Records are made here, as values that are not const: a record that only its map holds can be
// changed in place.
template <typename Key, typename Record>
void store(Records<Key, Record>& records, const Key& key, Record record) {
  records.insert_or_assign(key, std::make_shared<Record>(std::move(record)));
}

template <typename Key, typename Record>
Record recordOr(const Records<Key, Record>& records, const Key& key, Record fresh) {
  auto found = records.find(key);
  return found == records.end() ? std::move(fresh) : *found->second;
}

// Applies `change` to the record of the key, or to a new one with only that key; `found` is the
// key's lower bound in `records`. Returns the entry. A record held by nobody but its map (no older
// version of the snapshot, no reader) is changed in place; any other is copied first, so what a
// holder sees never changes. The map's owner holds its lock, which is where holders get records,
// so the count cannot grow meanwhile; a holder that has just let go released its reads with that
// final decrement, and the fence makes them happen before the writes.
template <typename Key, typename Record, typename Change>
auto update(Records<Key, Record>& records, typename Records<Key, Record>::iterator found,
            const Key& key, Change change) {
  if (found == records.end() || found->first != key) {
    auto record = std::make_shared<Record>();
    record->ID = key;
    change(*record);
    return records.emplace_hint(found, key, std::move(record));
  }
  if (found->second.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    change(const_cast<Record&>(*found->second));
  } else {
    auto record = std::make_shared<Record>(*found->second);
    change(*record);
    found->second = std::move(record);
  }
  return found;
}

// Where the last device patch left off: the patches of one step of an effect come in the order of
// the devices' IDs, so the next one's entry is most often the one after it, found without a search.
struct DevicePlace {
  Records<std::string, Device>::iterator last;
  bool known = false;

  Records<std::string, Device>::iterator Of(Records<std::string, Device>& devices,
                                            const std::string& id) {
    if (known) {
      if (last->first == id) return last;
      if (auto next = std::next(last); next != devices.end() && next->first == id) return next;
    }
    return devices.lower_bound(id);
  }
};

void changeDevice(Device& device, const DevicePatch& patch) {
  if (patch.HWState) device.HWState = std::make_shared<const events::HardwareState>(*patch.HWState);
  if (patch.HWMetadata) {
    device.HWMetadata = std::make_shared<const events::HardwareMetadata>(*patch.HWMetadata);
  }
  if (patch.DesiredState) device.DesiredState = patch.DesiredState;
  if (patch.Assignment) device.Assignment = patch.Assignment;
  if (patch.ActiveColorRGB) device.ActiveColorRGB = patch.ActiveColorRGB;
  if (patch.DesiredColorRGB) device.DesiredColorRGB = patch.DesiredColorRGB;
  if (patch.AddAlias) {
    const std::string& alias = *patch.AddAlias;
    // The resolver's alias rules hold here too: "quorbel:" only, no duplicates, one alias per
    // exclusive prefix, sorted.
    device::Pointer pointer{.ID = "dummy", .Aliases = std::move(device.Aliases)};
    pointer.AddAlias(alias);
    device.Aliases = std::move(pointer.Aliases);
    if (alias.starts_with(device::NameAliasPrefix)) {
      device.Name = alias.substr(device::NameAliasPrefix.size());
    }
    if (alias.starts_with(iconAliasPrefix)) device.Icon = alias.substr(iconAliasPrefix.size());
  }
  if (patch.RemoveAlias) std::erase(device.Aliases, *patch.RemoveAlias);
  if (patch.HWMetadata && !anyAliasStartsWith(device.Aliases, iconAliasFamily)) {
    device.Icon = patch.HWMetadata->Icon;
  }
  if (patch.HWState) {
    const std::string& internalName = patch.HWState->InternalName;
    if (!anyAliasStartsWith(device.Aliases, device::NameAliasPrefix)) {
      device.Aliases.push_back(std::string(device::NameAliasPrefix) + internalName);
    }
    if (device.Name.empty()) device.Name = internalName;
  }
  if (patch.ClearAssignment) device.Assignment.reset();
  if (patch.ClearActiveColorRGB) device.ActiveColorRGB.reset();
  if (patch.Sensors) {
    if (patch.Sensors->LastMotion) device.Sensors.LastMotion = patch.Sensors->LastMotion;
    if (patch.Sensors->Temperature) device.Sensors.Temperature = patch.Sensors->Temperature;
  }
}

void applyDevice(Records<std::string, Device>& devices, const DevicePatch& patch,
                 DevicePlace& place) {
  // Every other step only changes a record that is about to go.
  if (patch.Delete) {
    devices.erase(patch.ID);
    place.known = false;
    return;
  }
  place.last = update(devices, place.Of(devices, patch.ID), patch.ID,
                      [&](Device& device) { changeDevice(device, patch); });
  place.known = true;
}

void changeAssignment(Assignment& assignment, const AssignmentPatch& patch) {
  if (patch.Effect) assignment.Effect = patch.Effect;
  if (patch.AddDeviceID) {
    if (!assignment.DeviceIDs) assignment.DeviceIDs.emplace();
    assignment.DeviceIDs->push_back(*patch.AddDeviceID);
  }
  if (patch.RemoveDeviceID && assignment.DeviceIDs) {
    auto& ids = *assignment.DeviceIDs;
    auto entry = std::find(ids.begin(), ids.end(), *patch.RemoveDeviceID);
    if (entry != ids.end()) entry->clear();
  }
  if (patch.Variables) assignment.Variables = patch.Variables;
  if (patch.Match) assignment.Match = *patch.Match;
  if (patch.Origin) assignment.Origin = *patch.Origin;
}

void applyAssignment(Records<platform::Uuid, Assignment>& assignments,
                     const AssignmentPatch& patch) {
  if (patch.Delete) {
    assignments.erase(patch.ID);
    return;
  }
  // An assignment enters with its effect (the patch of AssignmentCreated). Any other patch for
  // one the snapshot does not hold speaks of an assignment that is gone, and must not bring it
  // back as an empty entry.
  if (!patch.Effect && !assignments.contains(patch.ID)) return;
  update(assignments, assignments.lower_bound(patch.ID), patch.ID,
         [&](Assignment& assignment) { changeAssignment(assignment, patch); });
}

void applyScript(Records<std::string, ScriptLines>& scripts, const ScriptPatch& patch) {
  if (script::LinesOf(patch.Lines).empty()) {
    scripts.erase(patch.Name);
  } else {
    store(scripts, patch.Name, *patch.Lines);
  }
}

void applyTrigger(Records<platform::Uuid, TriggerRecord>& triggers, const TriggerPatch& patch) {
  if (patch.Delete) {
    triggers.erase(patch.ID);
    return;
  }
  // An edited trigger is still the one that ran.
  TriggerRecord trigger = recordOr(triggers, patch.ID, TriggerRecord{});
  static_cast<script::Trigger&>(trigger) = patch;
  store(triggers, patch.ID, std::move(trigger));
}

void applyTriggerRun(Records<platform::Uuid, TriggerRecord>& triggers,
                     const TriggerRunPatch& patch) {
  auto found = triggers.find(patch.ID);
  if (found == triggers.end()) return;
  TriggerRecord trigger = *found->second;
  trigger.LastRun = patch.Time;
  found->second = std::make_shared<TriggerRecord>(std::move(trigger));
}

void applyTriggerSchedule(Records<platform::Uuid, TriggerRecord>& triggers,
                          const TriggerSchedulePatch& patch) {
  auto found = triggers.find(patch.ID);
  if (found == triggers.end()) return;
  TriggerRecord trigger = *found->second;
  trigger.NextRun = patch.Next;
  found->second = std::make_shared<TriggerRecord>(std::move(trigger));
}

void applyHub(Records<std::string, Hub>& hubs, const HubPatch& patch) {
  if (patch.Delete) {
    hubs.erase(patch.ID);
  } else {
    store(hubs, patch.ID, static_cast<const Hub&>(patch));
  }
}

void applyVariable(Records<std::string, VariableScope>& scopes, const VariablePatch& patch) {
  VariableScope scope = recordOr(scopes, patch.Scope, VariableScope{});
  if (patch.Value.empty()) {
    scope.erase(patch.Key);
  } else {
    scope.insert_or_assign(patch.Key, patch.Value);
  }
  if (scope.empty()) {
    scopes.erase(patch.Scope);
  } else {
    store(scopes, patch.Scope, std::move(scope));
  }
}

void applyPatch(Data& data, const Patch& patch, DevicePlace& place) {
  if (patch.Device) applyDevice(data.Devices, *patch.Device, place);
  if (patch.Assignment) applyAssignment(data.Assignments, *patch.Assignment);
  if (patch.Script) applyScript(data.Scripts, *patch.Script);
  if (patch.Trigger) applyTrigger(data.Triggers, *patch.Trigger);
  if (patch.TriggerRun) applyTriggerRun(data.Triggers, *patch.TriggerRun);
  if (patch.TriggerSchedule) applyTriggerSchedule(data.Triggers, *patch.TriggerSchedule);
  if (patch.Hub) applyHub(data.Hubs, *patch.Hub);
  if (patch.Variable) applyVariable(data.Variables, *patch.Variable);
  if (patch.Sun) store(data.Settings, std::string(kSunSettings), *patch.Sun);
}

std::string keyText(const std::string& key) { return key; }
std::string keyText(const platform::Uuid& key) { return key.String(); }

Result<std::string> parseKey(const std::string& text, const std::string*) { return text; }
Result<platform::Uuid> parseKey(const std::string& text, const platform::Uuid*) {
  auto uuid = platform::Uuid::Parse(text);
  if (!uuid) return Fail(fmt::format("invalid uuid \"{}\"", text));
  return *uuid;
}

template <typename Key, typename Record>
nlohmann::json writeRecords(const Records<Key, Record>& records) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, record] : records) object[keyText(key)] = jsontools::Write(*record);
  return object;
}

template <typename Key, typename Record>
Status readRecords(const nlohmann::json& object, std::string_view name,
                   Records<Key, Record>& records) {
  records.clear();
  const nlohmann::json* member = jsontools::FindMember(object, name);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_object()) return Fail(jsontools::TypeError("an object", *member).Wrap(name));
  for (const auto& [text, value] : member->items()) {
    auto key = parseKey(text, static_cast<const Key*>(nullptr));
    if (!key) return Fail(key.error().Wrap(name));
    Record record{};
    if (auto status = jsontools::Read(value, record); !status) {
      return Fail(status.error().Wrap(text).Wrap(name));
    }
    store(records, *key, std::move(record));
  }
  return {};
}

}  // namespace

Data Data::Copy() const { return *this; }

Data Data::WithPatch(const Patch& patch) const { return WithPatch(std::span(&patch, 1)); }

Data Data::WithPatch(std::span<const Patch> patches) const {
  Data result = Copy();
  DevicePlace place;
  for (const Patch& patch : patches) applyPatch(result, patch, place);
  return result;
}

void Data::ApplyInPlace(const Patch& patch) {
  DevicePlace place;
  applyPatch(*this, patch, place);
}

Snapshot::Snapshot() : data(std::make_shared<Data>()) {}

Data& Snapshot::writable() {
  // Versions are handed out only under the owner's lock, which the caller holds, so the count
  // cannot grow meanwhile. A reader that has just let go released its reads with that final
  // decrement; the fence makes them happen before the writes that follow.
  if (data.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    data = std::make_shared<Data>(data->Copy());
  }
  return *data;
}

void Snapshot::Apply(const Patch& patch) {
  writable().ApplyInPlace(patch);
  ++version;
}

void Snapshot::Apply(std::span<const Patch> patches) {
  Data& current = writable();
  ++version;
  DevicePlace place;
  for (const Patch& patch : patches) applyPatch(current, patch, place);
}

void Snapshot::Apply(std::span<const EventPtr> patches) {
  Data& current = writable();
  ++version;
  DevicePlace place;
  for (const EventPtr& patch : patches) {
    applyPatch(current, static_cast<const Patch&>(*patch), place);
  }
}

nlohmann::json ToJson(const DeviceSensors& sensors) {
  return WriteObject("lastMotion", OmitEmpty(sensors.LastMotion), "temperature",
                     OmitEmpty(sensors.Temperature));
}

Status FromJson(const nlohmann::json& json, DeviceSensors& sensors) {
  return ReadObject(json, "lastMotion", sensors.LastMotion, "temperature", sensors.Temperature);
}

namespace {

template <typename Value>
concept writtenStraight = requires(std::string& out, const Value& value) {
  jsontools::AppendJson(out, value);
};

template <auto Field>
constexpr DeviceMember deviceMember(std::string_view key) {
  return {key, [](const Device& device) { return jsontools::Write(device.*Field); },
          [](const Device& a, const Device& b) { return a.*Field == b.*Field; },
          [](std::string& out, const Device& device) {
            if constexpr (writtenStraight<std::remove_cvref_t<decltype(device.*Field)>>) {
              jsontools::AppendJson(out, device.*Field);
            } else {
              out += jsontools::Write(device.*Field).dump();
            }
          }};
}

constexpr std::array kDeviceMembers = {
    deviceMember<&Device::ActiveColorRGB>("activeColorRgb"),
    deviceMember<&Device::Aliases>("aliases"),
    deviceMember<&Device::Assignment>("assignment"),
    deviceMember<&Device::DesiredColorRGB>("desiredColorRgb"),
    deviceMember<&Device::DesiredState>("desiredState"),
    deviceMember<&Device::HWMetadata>("hwMetadata"),
    deviceMember<&Device::HWState>("hwState"),
    deviceMember<&Device::Icon>("icon"),
    deviceMember<&Device::ID>("id"),
    deviceMember<&Device::Name>("name"),
    deviceMember<&Device::Sensors>("sensors"),
};
static_assert(std::is_sorted(kDeviceMembers.begin(), kDeviceMembers.end(),
                             [](const DeviceMember& a, const DeviceMember& b) {
                               return a.Key < b.Key;
                             }));

}  // namespace

std::span<const DeviceMember> DeviceMembers() { return kDeviceMembers; }

nlohmann::json ToJson(const Device& device) {
  nlohmann::json object = nlohmann::json::object();
  for (const DeviceMember& member : kDeviceMembers) {
    object[std::string(member.Key)] = member.Write(device);
  }
  return object;
}

Status FromJson(const nlohmann::json& json, Device& device) {
  return ReadObject(json, "id", device.ID, "name", device.Name, "hwMetadata", device.HWMetadata,
                    "hwState", device.HWState, "desiredColorRgb", device.DesiredColorRGB,
                    "activeColorRgb", device.ActiveColorRGB, "desiredState", device.DesiredState,
                    "aliases", device.Aliases, "assignment", device.Assignment, "sensors",
                    device.Sensors, "icon", device.Icon);
}

nlohmann::json ToJson(const Assignment& assignment) {
  return WriteObject("id", assignment.ID, "deviceIds", assignment.DeviceIDs, "effect",
                     effects::ToJson(assignment.Effect), "variables", assignment.Variables, "match",
                     assignment.Match, "origin", assignment.Origin);
}

Status FromJson(const nlohmann::json& json, Assignment& assignment) {
  if (auto status =
          ReadObject(json, "id", assignment.ID, "deviceIds", assignment.DeviceIDs, "variables",
                     assignment.Variables, "match", assignment.Match, "origin", assignment.Origin);
      !status) {
    return status;
  }
  return ReadEffectMember(json, assignment.Effect);
}

nlohmann::json ToJson(const TriggerRecord& trigger) {
  nlohmann::json object = script::ToJson(static_cast<const script::Trigger&>(trigger));
  jsontools::Put(object, "lastRun", trigger.LastRun);
  jsontools::Put(object, "nextRun", trigger.NextRun);
  return object;
}

Status FromJson(const nlohmann::json& json, TriggerRecord& trigger) {
  if (auto status = script::FromJson(json, static_cast<script::Trigger&>(trigger)); !status) {
    return status;
  }
  return jsontools::GetEach(json, "lastRun", trigger.LastRun, "nextRun", trigger.NextRun);
}

nlohmann::json ToJson(const SunSettings& settings) {
  return WriteObject("latitude", settings.Latitude, "longitude", settings.Longitude, "elevation",
                     settings.Elevation, "missing", settings.Missing, "date", settings.Date,
                     "dayStart", settings.DayStart, "dawn", settings.Dawn, "sunrise",
                     settings.Sunrise, "noon", settings.Noon, "sunset", settings.Sunset, "dusk",
                     settings.Dusk, "daylight", settings.Daylight, "daylightStepMinutes",
                     settings.DaylightStepMinutes);
}

Status FromJson(const nlohmann::json& json, SunSettings& settings) {
  return ReadObject(json, "latitude", settings.Latitude, "longitude", settings.Longitude,
                    "elevation", settings.Elevation, "missing", settings.Missing, "date",
                    settings.Date, "dayStart", settings.DayStart, "dawn", settings.Dawn, "sunrise",
                    settings.Sunrise, "noon", settings.Noon, "sunset", settings.Sunset, "dusk",
                    settings.Dusk, "daylight", settings.Daylight, "daylightStepMinutes",
                    settings.DaylightStepMinutes);
}

nlohmann::json ToJson(const HubArea& area) {
  return WriteObject("id", area.ID, "name", area.Name, "lights", area.Lights, "channels",
                     area.Channels, "state", area.State);
}

Status FromJson(const nlohmann::json& json, HubArea& area) {
  return ReadObject(json, "id", area.ID, "name", area.Name, "lights", area.Lights, "channels",
                    area.Channels, "state", area.State);
}

nlohmann::json ToJson(const Hub& hub) {
  return WriteObject("id", hub.ID, "driver", hub.Driver, "state", hub.State, "error", hub.Error,
                     "lastLog", hub.LastLog, "since", OmitEmpty(hub.Since), "movedTo",
                     OmitEmpty(hub.MovedTo), "streaming", OmitEmpty(hub.Streaming), "areas",
                     OmitEmpty(hub.Areas));
}

Status FromJson(const nlohmann::json& json, Hub& hub) {
  return ReadObject(json, "id", hub.ID, "driver", hub.Driver, "state", hub.State, "error",
                    hub.Error, "lastLog", hub.LastLog, "since", hub.Since, "movedTo", hub.MovedTo,
                    "streaming", hub.Streaming, "areas", hub.Areas);
}

nlohmann::json ToJson(const Data& data) {
  return WriteObject("devices", writeRecords(data.Devices), "assignments",
                     writeRecords(data.Assignments), "scripts", writeRecords(data.Scripts),
                     "triggers", writeRecords(data.Triggers), "hubs", writeRecords(data.Hubs),
                     "variables", writeRecords(data.Variables), "settings",
                     writeRecords(data.Settings));
}

Status FromJson(const nlohmann::json& json, Data& data) {
  if (auto status = jsontools::ExpectObject(json); !status) return status;
  if (auto status = readRecords(json, "devices", data.Devices); !status) return status;
  if (auto status = readRecords(json, "assignments", data.Assignments); !status) return status;
  if (auto status = readRecords(json, "scripts", data.Scripts); !status) return status;
  if (auto status = readRecords(json, "triggers", data.Triggers); !status) return status;
  if (auto status = readRecords(json, "hubs", data.Hubs); !status) return status;
  if (auto status = readRecords(json, "variables", data.Variables); !status) return status;
  return readRecords(json, "settings", data.Settings);
}

Status ReadEffectMember(const nlohmann::json& object, EffectPtr& effect) {
  const nlohmann::json* member = jsontools::FindMember(object, "effect");
  if (member == nullptr || member->is_null()) return {};
  if (auto status = effects::FromJson(*member, effect); !status) {
    return Fail(status.error().Wrap("effect"));
  }
  return {};
}

}  // namespace quorbel::uistate
