// The picture of the system that users see: `Data`, every device with its reports, desired state,
// aliases and sensor readings, every assignment, script and trigger, the hubs' connection status
// and the script variables; how patches change it (`WithPatch`); and the JSON forms that the HTTP
// interface serves.
//
// Records are held through std::shared_ptr<const T> and never change while anybody but their map
// holds them, so a copy of a `Data` shares every record it does not change and a patch costs
// about the size of the record it replaces, or less: a record that only its map holds is changed
// in place. Records are made by this unit only. `Copy` and `WithPatch` never change the receiver. A
// `Data` is a plain value without a lock: one thread changes it, or many read it.
//
// `Snapshot` is an owner's published `Data`: the owner applies patches and hands out versions
// (`Current`) under its own lock; a reader may keep and read a version outside that lock for as
// long as it likes. The owner changes the current version in place while nobody holds it and
// copies the maps once when somebody does, so readers never see a version change.
#pragma once

#include <chrono>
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
  // The pattern it was made with, as written; after devices were released from it, the pattern
  // of the devices it still holds.
  std::string Match{};
  // Who made it: "ui", "script:<name>", "trigger:<id>"; empty when unknown.
  std::string Origin{};
};

// A trigger as stored, when it last fired since the server started, and when a trigger of a time
// ("Time", "Sun") fires next.
struct TriggerRecord : script::Trigger {
  std::optional<std::chrono::system_clock::time_point> LastRun{};
  std::optional<std::chrono::system_clock::time_point> NextRun{};
};

// The home's place as the server was given it, or the settings that are missing, and the sun's
// day there: for the UI's sun triggers and its picture of the adaptive white.
struct SunSettings {
  std::optional<double> Latitude{};
  std::optional<double> Longitude{};
  std::optional<double> Elevation{};  // metres
  std::vector<std::string> Missing{};
  std::string Date{};  // "2024-06-21", empty before the first day
  std::optional<std::chrono::system_clock::time_point> DayStart{};  // its local midnight
  std::optional<std::chrono::system_clock::time_point> Dawn{};
  std::optional<std::chrono::system_clock::time_point> Sunrise{};
  std::optional<std::chrono::system_clock::time_point> Noon{};
  std::optional<std::chrono::system_clock::time_point> Sunset{};
  std::optional<std::chrono::system_clock::time_point> Dusk{};
  // The daylight share every DaylightStepMinutes from the date's local midnight.
  std::vector<double> Daylight{};
  int DaylightStepMinutes = 0;
};

// The key of the sun's entry among the settings.
inline constexpr std::string_view kSunSettings = "sun";

// What a hub's connection has come to: it gave credentials (paired), a connection is being made
// (connecting), it is up (connected), or it failed (failed).
inline constexpr std::string_view kHubPaired = "paired";
inline constexpr std::string_view kHubConnecting = "connecting";
inline constexpr std::string_view kHubConnected = "connected";
inline constexpr std::string_view kHubFailed = "failed";

// A hub the server paired with or connects to. Never holds a credential.
// An entertainment area of a hub, as it says.
struct HubArea {
  std::string ID{};
  std::string Name{};
  std::vector<std::string> Lights{};  // device IDs
  std::int64_t Channels = 0;
  std::string State{};  // "idle", "streaming", "taken by another application"

  bool operator==(const HubArea&) const = default;
};

struct Hub {
  std::string ID{};      // "hue:10.0.0.2", "nanoleaf:10.0.0.3", "tradfri:10.0.0.4:5684"
  std::string Driver{};  // the ID's text before its first ":"
  // One of the kHub... texts, or what the hub's service says of it (events::HubStatus):
  // "unreachable", "refused", "certificate_changed".
  std::string State{};
  std::string Error{};    // the text of the last failure reported for the hub; empty when none
  std::string LastLog{};  // the message of the last Log about the hub; empty when none
  // Since when it has not answered, while it is "unreachable".
  std::optional<std::chrono::system_clock::time_point> Since{};
  // The address it announces itself at now, when that is not the one it is paired at.
  std::string MovedTo{};
  // Hubs that stream effects: whether this one can ("ready", "pair again to stream"), and its
  // entertainment areas; empty for the others.
  std::string Streaming{};
  std::vector<HubArea> Areas{};

  bool operator==(const Hub&) const = default;
};

// The variables of one scope, by name.
using VariableScope = std::map<std::string, std::string, std::less<>>;

// A map of immutable records; a record is never null.
template <typename Key, typename Record>
using Records = std::map<Key, std::shared_ptr<const Record>, std::less<>>;

using ScriptLines = std::vector<script::Line>;

struct Data {
  Records<std::string, Device> Devices{};
  Records<platform::Uuid, Assignment> Assignments{};
  Records<std::string, ScriptLines> Scripts{};
  Records<platform::Uuid, TriggerRecord> Triggers{};
  Records<std::string, Hub> Hubs{};
  // By scope key ("global", "match:<pattern>", "devices:<id>;<id>"); a scope without variables
  // is not held.
  Records<std::string, VariableScope> Variables{};
  // What the UI needs to know of the server's settings, under kSunSettings.
  Records<std::string, SunSettings> Settings{};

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
  // As they come on the bus: each event is a Patch.
  void Apply(std::span<const EventPtr> patches);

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
  // Appends the text of Write(device).dump(); straight, for the members an effect changes.
  void (*Append)(std::string& out, const Device& device);
};
std::span<const DeviceMember> DeviceMembers();
[[nodiscard]] Status FromJson(const nlohmann::json& json, Device& device);

// {"id", "deviceIds", "effect" (the effect's envelope), "variables", "match", "origin"}: absent
// ones as null.
nlohmann::json ToJson(const Assignment& assignment);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Assignment& assignment);

// The trigger's own object with "lastRun" (a time stamp, null when it has not fired) and
// "nextRun" (null when no time is planned) added.
nlohmann::json ToJson(const TriggerRecord& trigger);
[[nodiscard]] Status FromJson(const nlohmann::json& json, TriggerRecord& trigger);

// {"latitude", "longitude", "elevation", "missing", "date", "dayStart", "dawn", "sunrise", "noon",
// "sunset", "dusk", "daylight", "daylightStepMinutes"}: absent ones as null.
nlohmann::json ToJson(const SunSettings& settings);
[[nodiscard]] Status FromJson(const nlohmann::json& json, SunSettings& settings);

// {"id", "driver", "state", "error", "lastLog"}
nlohmann::json ToJson(const Hub& hub);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Hub& hub);

// {"devices", "assignments", "scripts", "triggers", "hubs", "variables", "settings"}: objects
// keyed by device ID, assignment UUID, script name, trigger UUID (UUIDs in their canonical text),
// hub ID, scope key and setting; a scope is an object of texts by variable name.
nlohmann::json ToJson(const Data& data);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Data& data);

// Reads the member "effect" of an assignment or an assignment patch: absent and null leave
// `effect` null; anything else must be an effect envelope.
[[nodiscard]] Status ReadEffectMember(const nlohmann::json& object, EffectPtr& effect);

}  // namespace quorbel::uistate
