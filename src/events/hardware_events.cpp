#include "events/hardware_events.h"

#include <fmt/format.h>

#include "events/description_text.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::events {

using jsontools::OmitEmpty;
using jsontools::ReadObject;
using jsontools::WriteObject;

std::string HardwareMetadata::EventDescription() const {
  return fmt::format("HardwareMetadata(id:{}, icon:{}, ...)", ID, Icon);
}

std::string HardwareMetadata::VerboseKey() const { return "HardwareMetadata"; }

std::string HardwareState::EventDescription() const {
  return fmt::format(
      "HardwareState(id:{}, iname:{}, sflags:{}, cflags:{}, buttons:{}, state:{}, unreachable:{})",
      ID, QuoteText(InternalName), SupportFlags.String(), ColorFlags.String(),
      ListText(Buttons.value_or(std::vector<std::string>())), State.String(), Unreachable);
}

std::string HardwareState::VerboseKey() const { return "HardwareState"; }

nlohmann::json ToJson(const KelvinRange& range) {
  return nlohmann::json::array({range.Min, range.Max});
}

Status FromJson(const nlohmann::json& json, KelvinRange& range) {
  if (json.is_null()) return {};
  if (!json.is_array() || json.size() != 2) return Fail("expected an array of two integers");
  if (auto status = jsontools::Read(json[0], range.Min); !status) return status;
  return jsontools::Read(json[1], range.Max);
}

nlohmann::json ToJson(const HardwareMetadata& event) {
  return WriteObject("id", event.ID, "x", OmitEmpty(event.X), "y", OmitEmpty(event.Y), "o",
                     OmitEmpty(event.O), "shapeType", OmitEmpty(event.ShapeType), "icon",
                     OmitEmpty(event.Icon), "serialNumber", OmitEmpty(event.SerialNumber),
                     "firmwareVersion", OmitEmpty(event.FirmwareVersion), "stale",
                     OmitEmpty(event.Stale));
}

Status FromJson(const nlohmann::json& json, HardwareMetadata& event) {
  return ReadObject(json, "id", event.ID, "x", event.X, "y", event.Y, "o", event.O, "shapeType",
                    event.ShapeType, "icon", event.Icon, "serialNumber", event.SerialNumber,
                    "firmwareVersion", event.FirmwareVersion, "stale", event.Stale);
}

nlohmann::json ToJson(const HardwareState& event) {
  return WriteObject(
      "id", event.ID, "internalName", event.InternalName, "supportFlags", event.SupportFlags,
      "colorFlags", event.ColorFlags, "colorGamut", OmitEmpty(event.ColorGamut), "colorKelvinRange",
      OmitEmpty(event.ColorKelvinRange), "buttons", event.Buttons, "state", event.State,
      "batteryPercentage", event.BatteryPercentage, "unreachable", event.Unreachable, "stale",
      OmitEmpty(event.Stale), "groups", OmitEmpty(event.Groups));
}

Status FromJson(const nlohmann::json& json, HardwareState& event) {
  return ReadObject(json, "id", event.ID, "internalName", event.InternalName, "supportFlags",
                    event.SupportFlags, "colorFlags", event.ColorFlags, "colorGamut",
                    event.ColorGamut, "colorKelvinRange", event.ColorKelvinRange, "buttons",
                    event.Buttons, "state", event.State, "batteryPercentage",
                    event.BatteryPercentage, "unreachable", event.Unreachable, "stale", event.Stale,
                    "groups", event.Groups);
}

}  // namespace quorbel::events
