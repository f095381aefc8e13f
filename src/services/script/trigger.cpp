#include "services/script/trigger.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "device/pointer.h"
#include "events/trigger_events.h"
#include "internal/jsontools/json_fields.h"

namespace quorbel::script {
namespace {

// A 64-bit decimal floating-point number, the whole text; none for anything else, a number
// out of range included.
std::optional<double> readThreshold(std::string_view text) {
  // from_chars takes a minus sign only.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isResolved(std::string_view id, std::string_view pattern, device::Resolver& resolver) {
  for (const auto& device : resolver.Resolve(pattern)) {
    if (device.ID == id) return true;
  }
  return false;
}

}  // namespace

bool Trigger::Check(const quorbel::Event& event, device::Resolver& resolver) const {
  if (auto* time = dynamic_cast<const events::Time*>(&event)) {
    return Event == kTriggerTime && fmt::format("{:02d}:{:02d}", time->Hour, time->Minute) == Parameter;
  }
  if (auto* button = dynamic_cast<const events::ButtonPressed*>(&event)) {
    return Event == kTriggerButton && Parameter == button->Name &&
           isResolved(button->ID, DeviceMatch, resolver);
  }
  if (auto* report = dynamic_cast<const events::TemperatureChanged*>(&event)) {
    bool above = Event == kTriggerTemperatureAbove;
    if (!above && Event != kTriggerTemperatureBelow) return false;
    auto threshold = readThreshold(Parameter);
    if (!threshold) return false;
    bool met = above ? report->Temperature >= *threshold : report->Temperature < *threshold;
    return met && isResolved(report->ID, DeviceMatch, resolver);
  }
  return false;
}

nlohmann::json ToJson(const Trigger& trigger) {
  nlohmann::json object = nlohmann::json::object();
  jsontools::Put(object, "id", trigger.ID);
  jsontools::Put(object, "name", trigger.Name);
  jsontools::Put(object, "event", trigger.Event);
  jsontools::Put(object, "deviceMatch", trigger.DeviceMatch);
  jsontools::Put(object, "parameter", trigger.Parameter);
  jsontools::Put(object, "scriptTarget", trigger.ScriptTarget);
  jsontools::Put(object, "scriptName", trigger.ScriptName);
  jsontools::Put(object, "scriptPre", trigger.ScriptPre);
  jsontools::Put(object, "scriptPost", trigger.ScriptPost);
  return object;
}

Status FromJson(const nlohmann::json& value, Trigger& trigger) {
  return jsontools::ReadObject(value, "id", trigger.ID, "name", trigger.Name, "event",
                               trigger.Event, "deviceMatch", trigger.DeviceMatch, "parameter",
                               trigger.Parameter, "scriptTarget", trigger.ScriptTarget,
                               "scriptName", trigger.ScriptName, "scriptPre", trigger.ScriptPre,
                               "scriptPost", trigger.ScriptPost);
}

}  // namespace quorbel::script
