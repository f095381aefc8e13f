// What a TRÅDFRI gateway sends, read into records: the device list, device records and the key
// exchange's answer. Gateways leave out members a device does not have (a white bulb has no
// colour, some records hold only "9003"), so every member the driver reads is optional: absent
// means "not reported", never 0.
//
// Pure functions over outside text; safe from any thread. Error texts never quote the key
// exchange's answer, which carries a key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/flags.h"
#include "device/state.h"
#include "events/hardware_events.h"
#include "platform/result.h"

namespace quorbel::tradfri {

// Brightness runs from 0 to this; each chromaticity coordinate from 0 to kChromaticityScale.
inline constexpr double kBrightnessScale = 254;
inline constexpr double kChromaticityScale = 65535;
// A white-spectrum bulb's whites, in mireds: 2202 K to 4000 K.
inline constexpr std::int64_t kWarmestMireds = 454;
inline constexpr std::int64_t kColdestMireds = 250;

// The first light-control record ("3311") of a device.
struct LightControl {
  std::optional<std::int64_t> power{};       // "5850": greater than 0 is on
  std::optional<std::int64_t> brightness{};  // "5851": 0 to 254
  std::optional<std::int64_t> x{};           // "5709": CIE x times 65535
  std::optional<std::int64_t> y{};           // "5710": CIE y times 65535
  // "5711": the white shown, in mireds. Only white-spectrum bulbs report one above 0; colour
  // bulbs report 0 or nothing.
  std::optional<std::int64_t> mireds{};

  bool operator==(const LightControl&) const = default;
};

// A bulb that shows whites of a colour temperature (and only those).
bool IsWhiteSpectrum(const LightControl& light);

// What a light takes, from what its record reports: power and brightness where it has them; a
// white-spectrum bulb Kelvin within its range; a colour bulb xy; a white bulb no colour at all.
struct Capabilities {
  device::SupportFlags support;
  device::ColorFlags color;
  std::optional<events::KelvinRange> kelvinRange;

  bool operator==(const Capabilities&) const = default;
};
Capabilities CapabilitiesOf(const LightControl& light);

struct DeviceRecord {
  std::string name;                   // "9001"; empty when absent
  std::optional<LightControl> light;  // absent: not a light

  bool operator==(const DeviceRecord&) const = default;
};

// GET "/15001/": a JSON list of device numbers.
[[nodiscard]] Result<std::vector<std::int64_t>> ParseDeviceList(std::string_view payload);

// GET "/15001/<n>": a JSON object.
[[nodiscard]] Result<DeviceRecord> ParseDeviceRecord(std::string_view payload);

// POST "/15011/9063": a JSON object whose "9091" is the new pre-shared key (without ":", which
// separates it from the identity where it is stored).
[[nodiscard]] Result<std::string> ParseKeyExchangeAnswer(std::string_view payload);

// What the light reports: power, intensity (brightness / 254) and its colour (a white-spectrum
// bulb's white in Kelvin, else its xy), each only where the record has the members for it;
// never a temperature.
device::State ReportedState(const LightControl& light);

}  // namespace quorbel::tradfri
