#include "events/trigger_events.h"

#include <fmt/format.h>

#include "internal/jsontools/json_fields.h"

namespace quorbel::events {
namespace {

// The value of `key` for the events whose keys are "id" and one number.
std::optional<std::string> idOrNumber(std::string_view key, const std::string& id,
                                      std::string_view numberKey, std::string number) {
  if (key == "id") return id;
  if (key == numberKey) return number;
  return std::nullopt;
}

}  // namespace

std::string ButtonPressed::EventDescription() const {
  if (!SwipedID.empty())
    return fmt::format("ButtonPressed(name={}, swipe={}->{})", Name, SwipedID, ID);
  return fmt::format("ButtonPressed(name={}, id={})", Name, ID);
}

std::string ButtonPressed::TriggerKind() const { return "ButtonPressed:" + Name; }

std::optional<std::string> ButtonPressed::TriggerValue(std::string_view key) const {
  if (key == "id") return ID;
  if (key == "name") return Name;
  if ((key == "swipedId" || key == "swipedFromId") && !SwipedID.empty()) return SwipedID;
  return std::nullopt;
}

std::string MotionSensed::EventDescription() const {
  return fmt::format("MotionSensed(id={}, secondsSince={:.2f})", ID, SecondsSince);
}

std::string MotionSensed::TriggerKind() const { return "MotionSensed"; }

std::optional<std::string> MotionSensed::TriggerValue(std::string_view key) const {
  return idOrNumber(key, ID, "secondsSince", fmt::format("{:.1f}", SecondsSince));
}

std::string TemperatureChanged::EventDescription() const {
  return fmt::format("TemperatureChanged(id={}, temperature={:.2f})", ID, Temperature);
}

std::string TemperatureChanged::TriggerKind() const { return "TemperatureChanged"; }

std::optional<std::string> TemperatureChanged::TriggerValue(std::string_view key) const {
  return idOrNumber(key, ID, "temperature", fmt::format("{:.2f}", Temperature));
}

std::string Time::EventDescription() const {
  return fmt::format("Time({:02d}:{:02d})", Hour, Minute);
}

std::string Time::VerboseKey() const { return "time"; }

nlohmann::json ToJson(const ButtonPressed& event) {
  return jsontools::WriteObject("id", event.ID, "swipedId", jsontools::OmitEmpty(event.SwipedID),
                                "name", event.Name);
}

Status FromJson(const nlohmann::json& json, ButtonPressed& event) {
  return jsontools::ReadObject(json, "id", event.ID, "swipedId", event.SwipedID, "name",
                               event.Name);
}

}  // namespace quorbel::events
