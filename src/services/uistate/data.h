// The picture of the system that users see: `Data`, every device with its reports, desired state,
// aliases and sensor readings, every assignment, script and trigger; how patches change it
// (`WithPatch`); and the JSON forms that the HTTP interface serves.
//
// Records are immutable once they are in a map and are held through std::shared_ptr<const T>,
// so a copy of a `Data` shares every record it does not change and a patch costs about the size
// of the record it replaces. `Copy` and `WithPatch` never change the receiver. A `Data` is a plain
// value without a lock: one thread changes it, or many read it.
//
// `Snapshot` is an owner's published `Data`: the owner applies patches and hands out versions
// (`Current`) under its own lock; a reader may keep and read a version outside that lock for as
// long as it likes. The owner changes the current version in place while nobody holds it and
// copies the maps once when somebody does, so readers never see a version change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

namespace quorbel::uistate {

struct Patch;

struct DeviceSensors {
  std::optional<double> LastMotion{};   // SecondsSince of the last motion report
  std::optional<double> Temperature{};  // degrees Celsius

  bool operator==(const DeviceSensors&) const = default;
};

struct Device {
  std::string ID{};
  std::string Name{};  // empty until set
  // Shared by the versions of the record (null when absent): a step of an effect copies the
  // record, not the hub's reports.
  std::shared_ptr<const events::HardwareMetadata> HWMetadata{};
  std::shared_ptr<const events::HardwareState> HWState{};
  std::optional<color::RGB> DesiredColorRGB{};  // the colour last asked of the device
  std::optional<color::RGB> ActiveColorRGB{};   // the colour last reported, rounded
  std::optional<device::State> DesiredState{};
  std::vector<std::string> Aliases{};
  std::optional<platform::Uuid> Assignment{};
  DeviceSensors Sensors{};
  std::string Icon{};  // empty until set
};

struct Assignment {
  platform::Uuid ID{};
  // Absent until the first device is added; a removed device leaves an empty text in its place.
  std::optional<std::vector<std::string>> DeviceIDs{};
  EffectPtr Effect{};  // null when absent
  std::optional<std::map<std::string, double>> Variables{};
};

// A map of immutable records; a record is never null.
template <typename Key, typename Record>
using Records = std::map<Key, std::shared_ptr<const Record>, std::less<>>;

using ScriptLines = std::vector<script::Line>;

struct Data {
  Records<std::string, Device> Devices{};
  Records<platform::Uuid, Assignment> Assignments{};
  Records<std::string, ScriptLines> Scripts{};
  Records<platform::Uuid, script::Trigger> Triggers{};

  // New maps with the same entries; the records themselves are shared.
  Data Copy() const;

  // A copy with the patches applied one after another, in order.
  Data WithPatch(const Patch& patch) const;
  Data WithPatch(std::span<const Patch> patches) const;

  // Applies the patch to this value itself. Only for a `Data` that nobody else can see:
  // `WithPatch` and `Snapshot` are the ways for everybody else.
  void ApplyInPlace(const Patch& patch);
};

class Snapshot {
 public:
  // Four empty maps.
  Snapshot();

  // The current version, to keep and read outside the owner's lock. While any reader holds
  // it, the next Apply first copies the maps (not the records).
  std::shared_ptr<const Data> Current() const { return data; }

  // The current version for the owner's own reading, under its lock; taking no reference, it
  // does not make the next Apply copy.
  const Data& View() const { return *data; }

  void Apply(const Patch& patch);
  void Apply(std::span<const Patch> patches);

  // Counts the Apply calls: equal numbers mean equal contents, so a text written from one version
  // serves until the number moves on.
  std::uint64_t Version() const { return version; }

 private:
  Data& writable();

  std::shared_ptr<Data> data;
  std::uint64_t version = 0;
};

// {"lastMotion", "temperature"}, each left out when absent.
nlohmann::json ToJson(const DeviceSensors& sensors);
[[nodiscard]] Status FromJson(const nlohmann::json& json, DeviceSensors& sensors);

// {"id", "name", "hwMetadata", "hwState", "desiredColorRgb", "activeColorRgb", "desiredState",
// "aliases" (always an array), "assignment", "sensors", "icon"}: absent optionals as null.
nlohmann::json ToJson(const Device& device);

// The members of ToJson(Device), in the order of their keys (the order nlohmann writes them),
// each with how it is written and whether two records agree on it: a writer that keeps texts can
// keep those of the members that two versions of a record share.
struct DeviceMember {
  std::string_view Key;
  nlohmann::json (*Write)(const Device& device);
  bool (*Same)(const Device& a, const Device& b);
};
std::span<const DeviceMember> DeviceMembers();
[[nodiscard]] Status FromJson(const nlohmann::json& json, Device& device);

// {"id", "deviceIds", "effect" (the effect's envelope), "variables"}: absent ones as null.
nlohmann::json ToJson(const Assignment& assignment);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Assignment& assignment);

// {"devices", "assignments", "scripts", "triggers"}: objects keyed by device ID, assignment
// UUID, script name and trigger UUID (UUIDs in their canonical text).
nlohmann::json ToJson(const Data& data);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Data& data);

// Reads the member "effect" of an assignment or an assignment patch: absent and null leave
// `effect` null; anything else must be an effect envelope.
[[nodiscard]] Status ReadEffectMember(const nlohmann::json& object, EffectPtr& effect);

}  // namespace quorbel::uistate
