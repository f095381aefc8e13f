#include "services/sun/sun_time.h"

#include <charconv>

#include <fmt/format.h>

namespace quorbel::sun {
namespace {

constexpr int kSearchDays = 367;

Time nearestMinute(Time time) { return std::chrono::round<std::chrono::minutes>(time); }

}  // namespace

std::optional<SunTime> ParseSunTime(std::string_view parameter) {
  const auto sign = parameter.find_first_of("+-");
  auto event = EventNamed(parameter.substr(0, sign));
  if (!event) return std::nullopt;
  SunTime time{*event, 0};
  if (sign == std::string_view::npos) return time;
  const std::string_view digits = parameter.substr(sign + 1);
  int minutes = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), minutes);
  // from_chars would take a second sign; digits only.
  if (digits.empty() || digits.front() == '-' || error != std::errc() ||
      end != digits.data() + digits.size() || minutes > kMaxOffsetMinutes) {
    return std::nullopt;
  }
  time.OffsetMinutes = parameter[sign] == '-' ? -minutes : minutes;
  return time;
}

std::string SunTimeText(const SunTime& time) {
  if (time.OffsetMinutes == 0) return std::string(EventName(time.Event));
  return fmt::format("{}{:+d}", EventName(time.Event), time.OffsetMinutes);
}

std::optional<Time> NextFiring(const Sky& sky, const SunTime& time, Time from) {
  const auto offset = std::chrono::minutes(time.OffsetMinutes);
  const Time earliest = std::chrono::floor<std::chrono::minutes>(from);
  // The event of the day before may still fire after `from` (a late sunset, a large offset).
  std::chrono::sys_days date =
      std::chrono::sys_days(LocalDate(earliest - offset)) - std::chrono::days(1);
  for (int searched = 0; searched < kSearchDays; ++searched, date += std::chrono::days(1)) {
    const auto event = sky.DayOf(Date(date)).At(time.Event);
    if (!event) continue;
    const Time firing = nearestMinute(*event + offset);
    if (firing >= earliest) return firing;
  }
  return std::nullopt;
}

}  // namespace quorbel::sun
