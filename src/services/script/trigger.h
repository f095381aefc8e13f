// Triggers: what makes a script run on its own (a button press, a temperature report, a time of
// day), with their JSON form and the firing rules.
//
// A `Trigger` is a plain value; `Check` only reads it and asks the resolver, whose own lock makes
// the call safe from any thread. A `FiringEvent` belongs to the one thread that made it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bus/contracts.h"
#include "device/pointer.h"
#include "platform/result.h"
#include "platform/uuid.h"
#include "services/script/line.h"

namespace quorbel::events {
struct ButtonPressed;
struct TemperatureChanged;
}  // namespace quorbel::events

namespace quorbel::sun {
class Sky;
}

namespace quorbel::script {

// One event as the firing rules read it. Offering an event to many triggers through one
// `FiringEvent` tests its type once and looks its device up in the resolver at most once, at the
// first check that needs it. Lives for one round of checks, on one thread, and must not outlive
// the event or the resolver it was made with.
class FiringEvent {
 public:
  FiringEvent(const quorbel::Event& event, device::Resolver& devices);

  // False for every event that no trigger fires on.
  bool MayFire() const { return clock || button || temperature; }

 private:
  friend struct Trigger;

  // Whether the event's device is known and matches the pattern: the same as finding its ID
  // among the devices the pattern resolves to now.
  bool fromDeviceOf(std::string_view pattern);

  device::Resolver& resolver;
  std::optional<std::string> clock;  // "HH:MM" of a Time event
  const events::ButtonPressed* button = nullptr;
  const events::TemperatureChanged* temperature = nullptr;
  std::string_view sourceID;
  std::optional<std::optional<device::Pointer>> source;  // looked up once
};

// The kind of a trigger. Only these fire; any other text is kept but never fires.
using TriggerEvent = std::string;
inline constexpr std::string_view kTriggerButton = "Button";
inline constexpr std::string_view kTriggerTemperatureAbove = "TemperatureAbove";
inline constexpr std::string_view kTriggerTemperatureBelow = "TemperatureBelow";
inline constexpr std::string_view kTriggerTime = "Time";
// At a sun event of the home's place, `Parameter` "sunset", "sunset-20", "sunrise+15", "dawn" or
// "dusk" (sun/sun_time.h). The script service fires it at its minute of the clock, once.
inline constexpr std::string_view kTriggerSun = "Sun";

struct Trigger {
  platform::Uuid ID;
  std::string Name;
  TriggerEvent Event;
  std::string DeviceMatch;   // whose events may fire it
  std::string Parameter;     // button name, temperature threshold, or "HH:MM"
  std::string ScriptTarget;  // the devices the script works on, and the run's match context
  std::string ScriptName;
  LineList ScriptPre;
  LineList ScriptPost;

  // The trigger with its patterns and lines naming a moved hub's new ID.
  Trigger MovedHub(std::string_view from, std::string_view to) const;

  // Whether `event` fires this trigger. The devices are looked up now, so alias changes count at
  // once, and only after the cheaper tests pass.
  bool Check(const quorbel::Event& event, device::Resolver& resolver) const;
  bool Check(FiringEvent& event) const;

  // The first whole minute at or after `from` at which a "Time" or "Sun" trigger fires; none for
  // the other kinds, for a parameter they cannot read, for a sun trigger without a sky, and when
  // the time does not come within a year.
  std::optional<std::chrono::system_clock::time_point> NextFiring(
      const sun::Sky* sky, std::chrono::system_clock::time_point from) const;
};

// Every key always written; an absent list of lines as null, an empty one as [].
nlohmann::json ToJson(const Trigger& trigger);
[[nodiscard]] Status FromJson(const nlohmann::json& json, Trigger& trigger);

}  // namespace quorbel::script
