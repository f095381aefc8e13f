// What the drivers report about a device: `HardwareState` (what it is, what it can do, the state
// it reports) and `HardwareMetadata` (layout, icon, serial and firmware). Both are verbose (counted
// by the bus, not printed) and have JSON forms that the UI state and the database store.
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "device/flags.h"
#include "device/state.h"
#include "internal/color/gamut.h"
#include "platform/result.h"

namespace quorbel::events {

// Lowest and highest colour temperature a lamp shows; JSON: a two-element array.
struct KelvinRange {
  std::int64_t Min = 0;
  std::int64_t Max = 0;

  bool operator==(const KelvinRange&) const = default;
};

struct HardwareMetadata final : Event, Verbose {
  std::string ID;
  std::int64_t X = 0;  // layout position
  std::int64_t Y = 0;
  std::int64_t O = 0;  // orientation
  std::string ShapeType;
  std::string Icon;
  std::string SerialNumber;
  std::string FirmwareVersion;
  bool Stale = false;  // replayed from storage rather than fresh from the hub

  std::string EventDescription() const override;
  std::string VerboseKey() const override;
};

struct HardwareState final : Event, Verbose {
  std::string ID;
  std::string InternalName;  // the name the hub knows the device by
  device::SupportFlags SupportFlags;
  device::ColorFlags ColorFlags;
  std::optional<color::Gamut> ColorGamut;
  std::optional<KelvinRange> ColorKelvinRange;
  // nullopt when the list was never filled (written as null), unlike an empty list.
  std::optional<std::vector<std::string>> Buttons;
  device::State State;
  std::optional<std::int64_t> BatteryPercentage;
  bool Unreachable = false;
  bool Stale = false;  // replayed from storage
  // The hub's own groups of the device, each a name a pattern can select as it selects an ID
  // ("hue:<host>:area:<area name>"); empty when it belongs to none.
  std::vector<std::string> Groups;

  std::string EventDescription() const override;
  std::string VerboseKey() const override;
};

nlohmann::json ToJson(const KelvinRange& range);
[[nodiscard]] Status FromJson(const nlohmann::json& json, KelvinRange& range);

// {"id", then "x", "y", "o", "shapeType", "icon", "serialNumber", "firmwareVersion", "stale",
// each left out when empty}
nlohmann::json ToJson(const HardwareMetadata& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, HardwareMetadata& event);

// {"id", "internalName", "supportFlags", "colorFlags", "colorGamut" and "colorKelvinRange" (left
// out when absent), "buttons", "state", "batteryPercentage", "unreachable", "stale" (left out
// when false)}
nlohmann::json ToJson(const HardwareState& event);
[[nodiscard]] Status FromJson(const nlohmann::json& json, HardwareState& event);

}  // namespace quorbel::events
