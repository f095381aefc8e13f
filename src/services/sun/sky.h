// Where the sun stands over the home: its elevation at any moment, how far the day has come
// (the daylight share), and for a local calendar date the times of civil dawn, sunrise, solar
// noon, sunset and civil dusk. Positions come from ERFA, the IAU's standard models of the Earth's
// orbit, precession, nutation and rotation; rise and set times are where the elevation crosses
// the horizon, found between the sun's culminations.
//
// Local dates and times are those of the process's time zone. A `Sky` is constant after
// construction apart from its cache of days, which its own mutex guards: any thread may use it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorbel::sun {

using Time = std::chrono::system_clock::time_point;
using Date = std::chrono::year_month_day;

struct Place {
  double Latitude = 0;   // degrees, north positive
  double Longitude = 0;  // degrees, east positive
  double Elevation = 0;  // metres above sea level: a raised eye sees the sun rise earlier
};

// Civil twilight begins at dawn and ends at dusk, with the sun's centre 6° below the horizon.
enum class SunEvent { Dawn, Sunrise, Sunset, Dusk };

// "dawn", "sunrise", "sunset", "dusk".
std::string_view EventName(SunEvent event);
std::optional<SunEvent> EventNamed(std::string_view name);

// One local calendar date. An event the date does not have (a polar day or night) is absent.
struct Day {
  Date date{};
  Time start{};  // local midnight
  Time end{};    // the next local midnight: 23 or 25 hours later on the days the clocks change
  std::optional<Time> Dawn{};
  std::optional<Time> Sunrise{};
  std::optional<Time> Noon{};  // the sun's upper culmination
  std::optional<Time> Sunset{};
  std::optional<Time> Dusk{};
  double NoonElevation = 0;  // degrees; the day's highest, below 0 in a polar night

  std::optional<Time> At(SunEvent event) const;
};

// The local calendar date of `time`, and the first moment of `date` (its local midnight).
Date LocalDate(Time time);
Time LocalMidnight(Date date);

class Sky {
 public:
  explicit Sky(Place place) : place(place) {}
  Sky(const Sky&) = delete;
  Sky& operator=(const Sky&) = delete;

  const Place& Where() const { return place; }

  // Degrees of the sun's centre above the horizon, as seen from the place without refraction.
  double Elevation(Time time) const;
  // 0 from sunset to sunrise, 1 at the date's solar noon, and sin(elevation) / sin(noon elevation)
  // between: how far the day has come, for lights that follow it.
  double Daylight(Time time) const;
  // The date's events; computed once per date and kept for a while.
  Day DayOf(Date date) const;

 private:
  Day compute(Date date) const;

  const Place place;

  mutable std::mutex mu;
  // Guarded by mu: the latest dates asked for, by days since the epoch.
  mutable std::map<int, Day> days;
};

}  // namespace quorbel::sun
