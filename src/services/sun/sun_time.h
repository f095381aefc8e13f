// The time of a sun trigger: one of the sun's events and an offset in whole minutes, written
// "sunset", "sunset-20" or "sunrise+15", and the minutes at which such a trigger fires.
//
// Plain values and functions; `NextFiring` reads the sky through its own lock: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/sun/sky.h"

namespace quorbel::sun {

// Half a day either way: enough to reach from an evening event to the next morning.
inline constexpr int kMaxOffsetMinutes = 720;

struct SunTime {
  SunEvent Event = SunEvent::Sunset;
  int OffsetMinutes = 0;  // after the event; negative before it

  bool operator==(const SunTime&) const = default;
};

// "sunset", "sunset-20", "sunrise+15": an event name in lower case, then optionally a sign and
// the minutes (0 to 720); anything else is none.
std::optional<SunTime> ParseSunTime(std::string_view parameter);
std::string SunTimeText(const SunTime& time);

// The first whole minute at or after `from` at which the trigger fires: the event's time plus the
// offset, to the nearest minute, on each date that has the event. None when no date of the next
// year has it (a pole's half year of day or night is shorter).
std::optional<Time> NextFiring(const Sky& sky, const SunTime& time, Time from);

}  // namespace quorbel::sun
