#include "services/sun/sky.h"

#include <erfa.h>
#include <erfam.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

namespace quorbel::sun {
namespace {

using std::chrono::hours;

// The sun's centre at sunrise and sunset: refraction at the horizon (34') and the sun's
// semidiameter (16') below it, the convention of the almanacs.
constexpr double kRiseSetHorizon = -0.8333;
constexpr double kCivilHorizon = -6.0;
constexpr double kUnixEpochJulianDay = 2440587.5;
// Days kept in a sky's cache: a trigger's offset reaches a day either side, a search for the next
// firing runs ahead, and the preview asks for today.
constexpr std::size_t kCachedDays = 16;

// An eye `metres` above the ground sees over the curve of the Earth: the horizon dips.
double horizonDip(double metres) { return metres > 0 ? 2.076 * std::sqrt(metres) / 60 : 0; }

double unixDays(Time time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count() / ERFA_DAYSEC;
}

Time fromSeconds(double seconds) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds)));
}

double secondsOf(Time time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The sun as seen from the place. The precession-nutation matrix of one moment serves the hours
// around it: it moves by well under an arc second a day.
class observer {
 public:
  observer(const Place& place, Time reference)
      : latitude(place.Latitude * ERFA_DD2R), longitude(place.Longitude * ERFA_DD2R) {
    double tt1 = 0, tt2 = 0;
    terrestrialTime(reference, tt1, tt2);
    eraPnm06a(tt1, tt2, npb);
  }

  // Radians west of the meridian, in (-pi, pi].
  double HourAngle(Time time) const { return at(time).hourAngle; }

  double Elevation(Time time) const {
    const auto [hourAngle, declination] = at(time);
    const double sine = std::sin(latitude) * std::sin(declination) +
                        std::cos(latitude) * std::cos(declination) * std::cos(hourAngle);
    return std::asin(std::clamp(sine, -1.0, 1.0)) * ERFA_DR2D;
  }

  // The moment near `guess` at which the hour angle is `target` (0: upper culmination, pi:
  // lower); the sun's hour angle turns once a day, so each step corrects the guess in proportion.
  Time Culmination(Time guess, double target) const {
    double seconds = secondsOf(guess);
    for (int step = 0; step < 4; ++step) {
      const double off = eraAnpm(HourAngle(fromSeconds(seconds)) - target);
      seconds -= off / ERFA_D2PI * ERFA_DAYSEC;
    }
    return fromSeconds(seconds);
  }

 private:
  struct position {
    double hourAngle;
    double declination;
  };

  // UT1 is taken as UTC: they differ by under a second, a quarter of an arc minute of the sun.
  static void terrestrialTime(Time time, double& tt1, double& tt2) {
    double tai1 = 0, tai2 = 0;
    eraUtctai(kUnixEpochJulianDay, unixDays(time), &tai1, &tai2);
    eraTaitt(tai1, tai2, &tt1, &tt2);
  }

  position at(Time time) const {
    double tt1 = 0, tt2 = 0;
    terrestrialTime(time, tt1, tt2);
    double heliocentric[2][3];
    double barycentric[2][3];
    eraEpv00(tt1, tt2, heliocentric, barycentric);
    // The sun from the Earth, displaced by the aberration of the Earth's motion.
    double towardsSun[3] = {-heliocentric[0][0], -heliocentric[0][1], -heliocentric[0][2]};
    double distance = 0;
    double direction[3];
    eraPn(towardsSun, &distance, direction);
    double velocity[3];
    for (int i = 0; i < 3; ++i)
      velocity[i] = barycentric[1][i] * ERFA_DAU / ERFA_DAYSEC / ERFA_CMPS;
    const double inverseLorentz = std::sqrt(1 - eraPdp(velocity, velocity));
    double apparent[3];
    eraAb(direction, velocity, distance, inverseLorentz, apparent);
    double ofDate[3];
    eraRxp(const_cast<double(*)[3]>(npb), apparent, ofDate);
    double rightAscension = 0, declination = 0;
    eraC2s(ofDate, &rightAscension, &declination);
    const double sidereal =
        eraGst06(kUnixEpochJulianDay, unixDays(time), tt1, tt2, const_cast<double(*)[3]>(npb));
    return {eraAnpm(sidereal + longitude - rightAscension), declination};
  }

  const double latitude;
  const double longitude;
  double npb[3][3];
};

// Where the elevation crosses `horizon` between `from` and `to`, over which it only rises or only
// falls; none when it stays on one side.
std::optional<Time> crossing(const observer& sun, Time from, Time to, double horizon) {
  double low = secondsOf(from);
  double high = secondsOf(to);
  const double below = sun.Elevation(from) - horizon;
  if ((below < 0) == (sun.Elevation(to) - horizon < 0)) return std::nullopt;
  // Halving half a day twenty times leaves a twentieth of a second.
  for (int step = 0; step < 20; ++step) {
    const double middle = (low + high) / 2;
    if ((sun.Elevation(fromSeconds(middle)) - horizon < 0) == (below < 0)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return fromSeconds((low + high) / 2);
}

int dayNumber(Date date) {
  return static_cast<int>(std::chrono::sys_days(date).time_since_epoch().count());
}

}  // namespace

std::string_view EventName(SunEvent event) {
  switch (event) {
    case SunEvent::Dawn:
      return "dawn";
    case SunEvent::Sunrise:
      return "sunrise";
    case SunEvent::Sunset:
      return "sunset";
    case SunEvent::Dusk:
      return "dusk";
  }
  return "";
}

std::optional<SunEvent> EventNamed(std::string_view name) {
  for (SunEvent event : {SunEvent::Dawn, SunEvent::Sunrise, SunEvent::Sunset, SunEvent::Dusk}) {
    if (EventName(event) == name) return event;
  }
  return std::nullopt;
}

std::optional<Time> Day::At(SunEvent event) const {
  switch (event) {
    case SunEvent::Dawn:
      return Dawn;
    case SunEvent::Sunrise:
      return Sunrise;
    case SunEvent::Sunset:
      return Sunset;
    case SunEvent::Dusk:
      return Dusk;
  }
  return std::nullopt;
}

Date LocalDate(Time time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  return Date{std::chrono::year(local.tm_year + 1900),
              std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
              std::chrono::day(static_cast<unsigned>(local.tm_mday))};
}

Time LocalMidnight(Date date) {
  std::tm local{};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  // Where the clocks change at midnight, the day starts at the first moment that exists.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

double Sky::Elevation(Time time) const { return observer(place, time).Elevation(time); }

double Sky::Daylight(Time time) const {
  const double noon = DayOf(LocalDate(time)).NoonElevation;
  const double elevation = Elevation(time);
  if (noon <= 0 || elevation <= 0) return 0;
  return std::min(1.0, std::sin(elevation * ERFA_DD2R) / std::sin(noon * ERFA_DD2R));
}

Day Sky::DayOf(Date date) const {
  const int key = dayNumber(date);
  {
    std::lock_guard lock(mu);
    if (auto found = days.find(key); found != days.end()) return found->second;
  }
  Day day = compute(date);
  std::lock_guard lock(mu);
  days.insert_or_assign(key, day);
  // The dates furthest from this one go first.
  while (days.size() > kCachedDays) {
    const bool earliest = key - days.begin()->first > std::prev(days.end())->first - key;
    days.erase(earliest ? days.begin() : std::prev(days.end()));
  }
  return day;
}

Day Sky::compute(Date date) const {
  Day day;
  day.date = date;
  day.start = LocalMidnight(date);
  day.end = LocalMidnight(std::chrono::sys_days(date) + std::chrono::days(1));
  const Time middle = day.start + (day.end - day.start) / 2;
  const observer sun(place, middle);
  // The culminations around the date: between two of them the elevation only rises or only
  // falls. Local noon lies within three hours of the sun's in every time zone, so the date lies
  // between the upper culminations a day before and a day after the nearest one.
  const Time noon = sun.Culmination(middle, 0);
  const std::array<Time, 5> turns = {
      sun.Culmination(noon - hours(24), 0), sun.Culmination(noon - hours(12), ERFA_DPI), noon,
      sun.Culmination(noon + hours(12), ERFA_DPI), sun.Culmination(noon + hours(24), 0)};
  auto within = [&](Time time) { return time >= day.start && time < day.end; };
  // The first crossing of the date in that direction: rising from a lower culmination (odd
  // index) to an upper one, or falling from an upper one.
  auto first = [&](double horizon, bool rising) -> std::optional<Time> {
    for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
      if ((i % 2 == 1) != rising) continue;
      auto found = crossing(sun, turns[i], turns[i + 1], horizon);
      if (found && within(*found)) return found;
    }
    return std::nullopt;
  };
  const double riseSet = kRiseSetHorizon - horizonDip(place.Elevation);
  day.Dawn = first(kCivilHorizon, true);
  day.Sunrise = first(riseSet, true);
  day.Sunset = first(riseSet, false);
  day.Dusk = first(kCivilHorizon, false);
  if (within(noon)) day.Noon = noon;
  day.NoonElevation = sun.Elevation(noon);
  return day;
}

}  // namespace quorbel::sun
