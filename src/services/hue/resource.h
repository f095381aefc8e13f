// The Hue bridge's CLIP v2 resources: `ResourceData`, the one record every kind of resource
// (device, light, button, motion, temperature, device_power, zigbee_connectivity, …) is decoded
// into, and the pure functions the bridge synchronisation builds on: the hardware events and
// the current state of a device, fitting a requested state to a light, and merging a partial
// resource from the event stream.
//
// Values and pure functions only: nothing here talks to the network or the bus or keeps state,
// and no function changes its inputs. Safe to share and call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "device/state.h"
#include "events/hardware_events.h"
#include "internal/color/color.h"
#include "internal/color/gamut.h"
#include "platform/result.h"

namespace quorbel::hue {

struct ResourceUpdate;

// A reference to another resource.
struct ResourceLink {
  std::string ID;    // "rid"
  std::string Kind;  // "rtype": "device", "light", …

  // "/clip/v2/resource/<kind>/<id>"
  std::string Path() const;

  bool operator==(const ResourceLink&) const = default;
};

struct DeviceMetadata {
  std::string Archetype;
  std::string Name;

  bool operator==(const DeviceMetadata&) const = default;
};

struct DeviceProductData {
  bool Certified = false;
  std::string ManufacturerName;
  std::string ModelID;
  std::string ProductArchetype;
  std::string ProductName;
  std::string SoftwareVersion;

  bool operator==(const DeviceProductData&) const = default;
};

// A button's last report: "button_report" where the bridge sends one, else the deprecated
// "last_event" alone.
struct SensorButton {
  // "initial_press", "repeat", "short_release", "long_release", "long_press", …; empty when the
  // bridge reported neither.
  std::string LastEvent;
  // When the button reported it, to the millisecond; absent with "last_event" alone.
  std::optional<std::chrono::system_clock::time_point> Updated;

  bool operator==(const SensorButton&) const = default;
};

struct LightPower {
  bool On = false;

  bool operator==(const LightPower&) const = default;
};

struct LightColor {
  // Absent only when a light reports none; such a light is taken to show every chromaticity.
  std::optional<color::Gamut> Gamut;
  std::string GamutType;  // "A", "B", "C" or "other"
  color::XY XY;

  bool operator==(const LightColor&) const = default;
};

struct LightCTMirekSchema {
  std::int64_t MirekMaximum = 0;
  std::int64_t MirekMinimum = 0;

  bool operator==(const LightCTMirekSchema&) const = default;
};

struct LightCT {
  std::optional<std::int64_t> Mirek;  // absent while the light shows a colour, not a white
  LightCTMirekSchema MirekSchema;
  bool MirekValid = false;

  bool operator==(const LightCT&) const = default;
};

struct LightDimming {
  double Brightness = 0;  // percent, 0 to 100

  bool operator==(const LightDimming&) const = default;
};

struct LightDynamics {
  double Speed = 0;
  bool SpeedValid = false;
  std::string Status;
  std::vector<std::string> StatusValues;

  bool operator==(const LightDynamics&) const = default;
};

struct LightAlert {
  std::vector<std::string> ActionValues;

  bool operator==(const LightAlert&) const = default;
};

struct PowerState {
  std::string BatteryState;
  double BatteryLevel = 0;  // percent

  bool operator==(const PowerState&) const = default;
};

// The reported values are "*_report" members where the bridge sends them, else the deprecated
// members beside them; absent when neither came ("not reported", never 0).
struct SensorTemperature {
  std::optional<double> Temperature;  // degrees Celsius
  bool Valid = false;

  bool operator==(const SensorTemperature&) const = default;
};

struct SensorMotion {
  std::optional<bool> Motion;
  bool Valid = false;

  bool operator==(const SensorMotion&) const = default;
};

// One channel of an entertainment area: its ID in the stream's frames, and the entertainment
// services (a light's, or one segment of a light's) it drives.
struct EntertainmentMember {
  ResourceLink Service;  // an "entertainment" service
  std::int64_t Index = 0;

  bool operator==(const EntertainmentMember&) const = default;
};

struct EntertainmentChannel {
  std::int64_t ChannelID = 0;
  std::vector<EntertainmentMember> Members;

  bool operator==(const EntertainmentChannel&) const = default;
};

struct ResourceData;

// Every resource the bridge reported, by resource ID.
using Resources = std::unordered_map<std::string, ResourceData>;

// One resource of any kind; each kind fills the members it has. A partial resource from the
// event stream (a patch) has the same shape, with only the changed members present.
struct ResourceData {
  std::string ID;
  std::string LegacyID;  // "id_v1"
  DeviceMetadata Metadata;
  std::string Type;  // the resource kind
  std::optional<std::string> Mode;
  std::optional<ResourceLink> Owner;
  std::optional<DeviceProductData> ProductData;
  std::vector<ResourceLink> Services;  // a device's services, in the bridge's order
  std::optional<SensorButton> Button;
  std::optional<LightPower> Power;  // "on"
  std::optional<LightColor> Color;
  std::optional<LightCT> ColorTemperature;
  std::optional<LightDimming> Dimming;
  std::optional<LightDynamics> Dynamics;
  std::optional<LightAlert> Alert;
  std::optional<hue::PowerState> PowerState;  // "power_state"
  std::optional<SensorTemperature> Temperature;
  std::optional<SensorMotion> Motion;
  std::optional<std::string> Status;  // zigbee_connectivity: "connected", "connectivity_issue", …
  std::vector<ResourceLink> Children;         // room (devices), zone (lights)
  std::vector<ResourceLink> GroupedServices;  // room, zone: the grouped_light, on older bridges
  std::string BridgeID;                       // "bridge_id" of the bridge resource
  // entertainment_configuration (an entertainment area): its channels, its lights, and while its
  // Status is "active" the application that streams to it ("auth_v1").
  std::vector<EntertainmentChannel> Channels;
  std::vector<ResourceLink> LightServices;
  std::optional<ResourceLink> ActiveStreamer;
  // entertainment: the light it renders, on newer bridges (older ones name only its owner).
  std::optional<ResourceLink> RendererReference;

  // The ID of the first service of `kind`.
  std::optional<std::string> ServiceID(std::string_view kind) const;
  // How many services of `kind` come before the service `id`; -1 when `id` is not a service.
  int ServiceIndex(std::string_view kind, std::string_view id) const;
  // The name of the device's button `buttonID`, from the same list as its hardware state's
  // buttons; absent when it is not one of them.
  std::optional<std::string> ButtonName(const Resources& resources,
                                        std::string_view buttonID) const;
  // Whether this is a sensor of a device of its own ("motion", "temperature"): room and area
  // aggregates ("grouped_motion", "convenience_area_motion", …) and a camera's motion are not.
  bool IsDeviceSensor() const;

  // The device's current state, read from its light services.
  device::State GenerateState(const Resources& resources) const;
  // The hardware events of a device resource, both with the ID "hue:<hostname>:<device ID>".
  std::pair<events::HardwareState, events::HardwareMetadata> GenerateEvent(
      std::string_view hostname, const Resources& resources) const;
  // `state` cut down to what the device's light can show; empty without a light.
  device::State FixState(const device::State& state, const Resources& resources) const;
  // This resource with a patch from the event stream merged in.
  ResourceData WithPatch(const ResourceData& patch) const;
  // This resource as it would look after `update` was applied.
  ResourceData WithUpdate(const ResourceUpdate& update) const;

  bool operator==(const ResourceData&) const = default;
};

// 1,000,000 / value, the conversion between mirek and Kelvin both ways (integer division);
// nullopt for values that are not positive, which no bridge reports and no lamp can show.
std::optional<std::int64_t> InvertMirek(std::int64_t value);

// The bridge's JSON, member names matched without regard to case, unknown members ignored. A
// member whose JSON type does not fit (the "status" object of a scene, say) reads as absent
// rather than failing the whole resource: bridges add kinds whose members share our names.
[[nodiscard]] Status FromJson(const nlohmann::json& json, ResourceData& resource);

}  // namespace quorbel::hue
