// The records of a Nanoleaf controller's HTTP interface: the overview that GET /api/v1/<token>/
// answers (name, firmware, effects, panel layout, state), the "device_info" answer, the token that
// pairing issues, and the fixed body that switches the controller to external-control streaming.
//
// Plain values and pure functions; safe from any thread. Decoding matches member names without
// regard to case and ignores members it does not know, so newer firmware's extra keys pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quorbel::nanoleaf {

// Sent byte for byte (89 bytes): some firmware compares the body, not its JSON meaning.
inline constexpr std::string_view kExternalControlBody =
    R"({ "write": { "command": "display", "animType": "extControl", "extControlVersion": "v2" }})";

// A ranged setting of the controller ("brightness", "ct", "hue", "sat", the orientation).
struct StateInt {
  std::int64_t Value = 0;
  std::int64_t Max = 0;
  std::int64_t Min = 0;
};

using GlobalOrientation = StateInt;

struct StateBool {
  bool Value = false;
};

struct PositionData {
  std::uint16_t PanelID = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t O = 0;  // orientation in degrees; real layouts go beyond 360
  std::int64_t ShapeType = 0;
};

struct PanelLayoutData {
  std::int64_t NumPanels = 0;
  std::int64_t SideLength = 0;
  std::vector<nanoleaf::PositionData> PositionData;
};

struct PanelLayout {
  nanoleaf::GlobalOrientation GlobalOrientation;
  PanelLayoutData Data;
};

struct EffectInfo {
  std::vector<std::string> EffectsList;
  std::string Select;  // the selected effect
};

struct State {
  StateInt Brightness;
  std::string ColorMode;
  StateInt Ct;
  StateInt Hue;
  StateBool On;
  StateInt Sat;
};

struct Overview {
  std::string Name;
  std::string SerialNumber;
  std::string Manufacturer;
  std::string FirmwareVersion;
  std::string HardwareVersion;
  std::string Model;
  EffectInfo Effects;
  nanoleaf::PanelLayout PanelLayout;
  nanoleaf::State State;
};

// What "device_info" on the controller's default HTTP port tells before pairing.
struct DeviceInfo {
  std::string SerialNumber;
  std::string HardwareVersion;
  std::string FirmwareVersion;
  std::string BootloaderVersion;
  std::string ModelNumber;
};

struct TokenResponse {
  std::string Token;
};

[[nodiscard]] Result<Overview> DecodeOverview(std::string_view body);
[[nodiscard]] Result<DeviceInfo> DecodeDeviceInfo(std::string_view body);
[[nodiscard]] Result<TokenResponse> DecodeTokenResponse(std::string_view body);

}  // namespace quorbel::nanoleaf
