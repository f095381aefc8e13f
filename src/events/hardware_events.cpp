#include "events/hardware_events.h"

#include <fmt/format.h>

#include "events/description_text.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::events {

using jsontools::Put;
using jsontools::ReadObject;
using jsontools::WhenEmpty;

std::string HardwareMetadata::EventDescription() const {
  return fmt::format("HardwareMetadata(id:{}, icon:{}, ...)", ID, Icon);
}

std::string HardwareMetadata::VerboseKey() const { return "HardwareMetadata"; }

std::string HardwareState::EventDescription() const {
  return fmt::format("HardwareState(id:{}, iname:{}, sflags:{}, cflags:{}, buttons:{}, state:{}, unreachable:{})", ID,
                     QuoteText(InternalName), SupportFlags.String(), ColorFlags.String(),
                     ListText(Buttons.value_or(std::vector<std::string>())), State.String(), Unreachable);
}

std::string HardwareState::VerboseKey() const { return "HardwareState"; }

nlohmann::json ToJson(const KelvinRange& range) { return nlohmann::json::array({range.Min, range.Max}); }

Status FromJson(const nlohmann::json& json, KelvinRange& range) {
  if (json.is_null()) return {};
  if (!json.is_array() || json.size() != 2) return Fail("expected an array of two integers");
  if (auto status = jsontools::Read(json[0], range.Min); !status) return status;
  return jsontools::Read(json[1], range.Max);
}

nlohmann::json ToJson(const HardwareMetadata& event) {
  nlohmann::json object = nlohmann::json::object();
  Put(object, "id", event.ID);
  Put(object, "x", event.X, WhenEmpty::kLeaveOut);
  Put(object, "y", event.Y, WhenEmpty::kLeaveOut);
  Put(object, "o", event.O, WhenEmpty::kLeaveOut);
  Put(object, "shapeType", event.ShapeType, WhenEmpty::kLeaveOut);
  Put(object, "icon", event.Icon, WhenEmpty::kLeaveOut);
  Put(object, "serialNumber", event.SerialNumber, WhenEmpty::kLeaveOut);
  Put(object, "firmwareVersion", event.FirmwareVersion, WhenEmpty::kLeaveOut);
  Put(object, "stale", event.Stale, WhenEmpty::kLeaveOut);
  return object;
}

Status FromJson(const nlohmann::json& json, HardwareMetadata& event) {
  return ReadObject(json, "id", event.ID, "x", event.X, "y", event.Y, "o", event.O, "shapeType", event.ShapeType,
                    "icon", event.Icon, "serialNumber", event.SerialNumber, "firmwareVersion", event.FirmwareVersion,
                    "stale", event.Stale);
}

nlohmann::json ToJson(const HardwareState& event) {
  nlohmann::json object = nlohmann::json::object();
  Put(object, "id", event.ID);
  Put(object, "internalName", event.InternalName);
  Put(object, "supportFlags", event.SupportFlags);
  Put(object, "colorFlags", event.ColorFlags);
  Put(object, "colorGamut", event.ColorGamut, WhenEmpty::kLeaveOut);
  Put(object, "colorKelvinRange", event.ColorKelvinRange, WhenEmpty::kLeaveOut);
  Put(object, "buttons", event.Buttons);
  Put(object, "state", event.State);
  Put(object, "batteryPercentage", event.BatteryPercentage);
  Put(object, "unreachable", event.Unreachable);
  Put(object, "stale", event.Stale, WhenEmpty::kLeaveOut);
  return object;
}

Status FromJson(const nlohmann::json& json, HardwareState& event) {
  return ReadObject(json, "id", event.ID, "internalName", event.InternalName, "supportFlags", event.SupportFlags,
                    "colorFlags", event.ColorFlags, "colorGamut", event.ColorGamut, "colorKelvinRange",
                    event.ColorKelvinRange, "buttons", event.Buttons, "state", event.State, "batteryPercentage",
                    event.BatteryPercentage, "unreachable", event.Unreachable, "stale", event.Stale);
}

}  // namespace quorbel::events
