#include "services/nanoleaf/records.h"

#include "internal/jsontools/json_fields.h"

namespace quorbel::nanoleaf {

using jsontools::ReadObject;

Status FromJson(const nlohmann::json& json, StateInt& value) {
  return ReadObject(json, "value", value.Value, "max", value.Max, "min", value.Min);
}

Status FromJson(const nlohmann::json& json, StateBool& value) {
  return ReadObject(json, "value", value.Value);
}

Status FromJson(const nlohmann::json& json, PositionData& position) {
  return ReadObject(json, "panelId", position.PanelID, "x", position.X, "y", position.Y, "o",
                    position.O, "shapeType", position.ShapeType);
}

Status FromJson(const nlohmann::json& json, PanelLayoutData& data) {
  return ReadObject(json, "numPanels", data.NumPanels, "sideLength", data.SideLength,
                    "positionData", data.PositionData);
}

Status FromJson(const nlohmann::json& json, PanelLayout& layout) {
  return ReadObject(json, "globalOrientation", layout.GlobalOrientation, "layout", layout.Data);
}

Status FromJson(const nlohmann::json& json, EffectInfo& effects) {
  return ReadObject(json, "effectsList", effects.EffectsList, "select", effects.Select);
}

Status FromJson(const nlohmann::json& json, State& state) {
  return ReadObject(json, "brightness", state.Brightness, "colorMode", state.ColorMode, "ct",
                    state.Ct, "hue", state.Hue, "on", state.On, "sat", state.Sat);
}

Status FromJson(const nlohmann::json& json, Overview& overview) {
  return ReadObject(json, "name", overview.Name, "serialNo", overview.SerialNumber, "manufacturer",
                    overview.Manufacturer, "firmwareVersion", overview.FirmwareVersion,
                    "hardwareVersion", overview.HardwareVersion, "model", overview.Model, "effects",
                    overview.Effects, "panelLayout", overview.PanelLayout, "state", overview.State);
}

Status FromJson(const nlohmann::json& json, DeviceInfo& info) {
  return ReadObject(json, "serialNumber", info.SerialNumber, "hardwareVersion",
                    info.HardwareVersion, "firmwareVersion", info.FirmwareVersion,
                    "bootloaderVersion", info.BootloaderVersion, "modelNumber", info.ModelNumber);
}

Status FromJson(const nlohmann::json& json, TokenResponse& response) {
  return ReadObject(json, "auth_token", response.Token);
}

namespace {

template <typename T>
Result<T> decode(std::string_view body) {
  auto json = jsontools::ParseJson(body);
  if (!json) return Fail(json.error());
  T record;
  if (auto status = FromJson(*json, record); !status) return Fail(status.error());
  return record;
}

}  // namespace

Result<Overview> DecodeOverview(std::string_view body) { return decode<Overview>(body); }

Result<DeviceInfo> DecodeDeviceInfo(std::string_view body) { return decode<DeviceInfo>(body); }

Result<TokenResponse> DecodeTokenResponse(std::string_view body) {
  return decode<TokenResponse>(body);
}

}  // namespace quorbel::nanoleaf
