// Triggers: what makes a script run on its own (a button press, a temperature report, a time of
// day), with their JSON form and the firing rules.
//
// A `Trigger` is a plain value; `Check` only reads it and asks the resolver, whose own lock makes
// the call safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "platform/result.h"
#include "platform/uuid.h"
#include "services/script/line.h"

namespace quorbel::device {
class Resolver;
}

namespace quorbel::script {

// The kind of a trigger. Only these fire; any other text is kept but never fires.
using TriggerEvent = std::string;
inline constexpr std::string_view kTriggerButton = "Button";
inline constexpr std::string_view kTriggerTemperatureAbove = "TemperatureAbove";
inline constexpr std::string_view kTriggerTemperatureBelow = "TemperatureBelow";
inline constexpr std::string_view kTriggerTime = "Time";

struct Trigger {
  platform::Uuid ID;
  std::string Name;
  TriggerEvent Event;
  std::string DeviceMatch;   // whose events may fire it
  std::string Parameter;     // button name, temperature threshold, or "HH:MM"
  std::string ScriptTarget;  // the devices the script works on, and the run's match context
  std::string ScriptName;
  std::vector<Line> ScriptPre;
  std::vector<Line> ScriptPost;

  // Whether `event` fires this trigger. `DeviceMatch` is resolved now, so alias changes count at
  // once; it is resolved only after the cheaper tests pass.
  bool Check(const quorbel::Event& event, device::Resolver& resolver) const;
};

// Every key always written.
nlohmann::json ToJson(const Trigger& trigger);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Trigger& trigger);

}  // namespace quorbel::script
