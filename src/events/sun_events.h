// The sun over the home, as the sun service tells it: where it stands at each minute of the clock
// (`SunPosition`), and at the start and on each new local date the day it makes, with the place
// the server was given or the settings that are missing (`SunDay`).
//
// Immutable once shared as std::shared_ptr<const T>; safe to read from any thread after that.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bus/contracts.h"

namespace quorbel::events {

// Verbose, key "sun": one a minute.
struct SunPosition final : Event, Verbose {
  std::chrono::system_clock::time_point At{};
  double Elevation = 0;  // degrees of the sun's centre above the horizon
  double Daylight = 0;   // 0 from sunset to sunrise, 1 at the day's solar noon

  // "SunPosition(elevation=12.3, daylight=0.420)"
  std::string EventDescription() const override;
  std::string VerboseKey() const override;
};

struct SunDay final : Event {
  // The place, when the settings give one.
  std::optional<double> Latitude{};
  std::optional<double> Longitude{};
  std::optional<double> Elevation{};  // metres
  // Without a place: the settings that would give it.
  std::vector<std::string> Missing{};

  // The local date and its events; an event the date does not have is absent.
  std::optional<std::chrono::year_month_day> Date{};
  std::optional<std::chrono::system_clock::time_point> Start{};  // the date's local midnight
  std::optional<std::chrono::system_clock::time_point> Dawn{};
  std::optional<std::chrono::system_clock::time_point> Sunrise{};
  std::optional<std::chrono::system_clock::time_point> Noon{};
  std::optional<std::chrono::system_clock::time_point> Sunset{};
  std::optional<std::chrono::system_clock::time_point> Dusk{};
  // The daylight share every kDaylightStep from the date's local midnight until the next.
  std::vector<double> Daylight{};

  // "SunDay(2024-06-21)" or "SunDay(missing QUORBEL4_LATITUDE QUORBEL4_LONGITUDE)"
  std::string EventDescription() const override;
};

inline constexpr std::chrono::minutes kDaylightStep{15};

}  // namespace quorbel::events
