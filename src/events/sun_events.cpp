#include "events/sun_events.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorbel::events {

std::string SunPosition::EventDescription() const {
  return fmt::format("SunPosition(elevation={:.1f}, daylight={:.3f})", Elevation, Daylight);
}

std::string SunPosition::VerboseKey() const { return "sun"; }

std::string SunDay::EventDescription() const {
  if (!Date) return fmt::format("SunDay(missing {})", fmt::join(Missing, " "));
  return fmt::format("SunDay({:04d}-{:02d}-{:02d})", static_cast<int>(Date->year()),
                     static_cast<unsigned>(Date->month()), static_cast<unsigned>(Date->day()));
}

}  // namespace quorbel::events
