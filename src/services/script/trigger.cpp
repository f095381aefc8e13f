#include "services/script/trigger.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "device/moved_hub.h"
#include "device/pointer.h"
#include "events/trigger_events.h"
#include "internal/jsontools/json_fields.h"
#include "services/sun/sun_time.h"

namespace quorbel::script {
namespace {

// A 64-bit decimal floating-point number, the whole text; none for anything else, a number too
// large for a double included. One too small rounds to zero, as a double does.
std::optional<double> readThreshold(std::string_view text) {
  // from_chars takes a minus sign only.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars says this of numbers too small as well as too large; strtod tells them apart
    // (infinity for too large). A text it reads differently (another locale) stays unread.
    std::string copy(text);
    char* rest = nullptr;
    value = std::strtod(copy.c_str(), &rest);
    if (rest != copy.c_str() + copy.size() || std::isinf(value)) return std::nullopt;
    return value;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// The ID as a pattern that matches exactly that text.
std::string literalPattern(std::string_view id) {
  std::string pattern;
  pattern.reserve(id.size());
  for (char c : id) {
    if (std::string_view("\\*?[]{},!").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

// "HH:MM" as the clock triggers compare it: two digits each.
std::optional<std::pair<int, int>> readClock(std::string_view text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
    return std::nullopt;
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

// The first moment at or after `from` whose local clock shows the time; a time that a change of
// the clocks skips on a date does not come that date.
std::optional<std::chrono::system_clock::time_point> nextClockTime(
    std::pair<int, int> clock, std::chrono::system_clock::time_point from) {
  const std::time_t start = std::chrono::system_clock::to_time_t(from);
  std::tm date{};
  localtime_r(&start, &date);
  for (int days = 0; days < 3; ++days) {
    std::tm wanted = date;
    wanted.tm_mday += days;
    wanted.tm_hour = clock.first;
    wanted.tm_min = clock.second;
    wanted.tm_sec = 0;
    wanted.tm_isdst = -1;
    const std::time_t at = std::mktime(&wanted);
    std::tm shown{};
    localtime_r(&at, &shown);
    if (at >= start && shown.tm_hour == clock.first && shown.tm_min == clock.second)
      return std::chrono::system_clock::from_time_t(at);
  }
  return std::nullopt;
}

}  // namespace

FiringEvent::FiringEvent(const quorbel::Event& event, device::Resolver& devices)
    : resolver(devices) {
  if (auto* time = dynamic_cast<const events::Time*>(&event)) {
    clock = fmt::format("{:02d}:{:02d}", time->Hour, time->Minute);
  } else if ((button = dynamic_cast<const events::ButtonPressed*>(&event))) {
    sourceID = button->ID;
  } else if ((temperature = dynamic_cast<const events::TemperatureChanged*>(&event))) {
    sourceID = temperature->ID;
  }
}

bool FiringEvent::fromDeviceOf(std::string_view pattern) {
  // Resolve("") is empty, so an empty pattern never matches.
  if (pattern.empty()) return false;
  if (!source) {
    source.emplace();
    for (auto& device : resolver.Resolve(literalPattern(sourceID))) {
      if (device.ID == sourceID) source->emplace(std::move(device));
    }
  }
  if (!*source) return false;
  auto matcher = resolver.CompileMatcher(pattern);
  return matcher && (*source)->Matches(**matcher);
}

Trigger Trigger::MovedHub(std::string_view from, std::string_view to) const {
  Trigger moved = *this;
  moved.DeviceMatch = device::MovedPattern(DeviceMatch, from, to);
  moved.ScriptTarget = device::MovedPattern(ScriptTarget, from, to);
  moved.ScriptPre = MovedLineList(ScriptPre, from, to);
  moved.ScriptPost = MovedLineList(ScriptPost, from, to);
  return moved;
}

bool Trigger::Check(const quorbel::Event& event, device::Resolver& resolver) const {
  FiringEvent firing(event, resolver);
  return Check(firing);
}

bool Trigger::Check(FiringEvent& event) const {
  if (event.clock) return Event == kTriggerTime && *event.clock == Parameter;
  if (event.button) {
    return Event == kTriggerButton && Parameter == event.button->Name &&
           event.fromDeviceOf(DeviceMatch);
  }
  if (event.temperature) {
    bool above = Event == kTriggerTemperatureAbove;
    if (!above && Event != kTriggerTemperatureBelow) return false;
    auto threshold = readThreshold(Parameter);
    if (!threshold) return false;
    double temperature = event.temperature->Temperature;
    bool met = above ? temperature >= *threshold : temperature < *threshold;
    return met && event.fromDeviceOf(DeviceMatch);
  }
  return false;
}

std::optional<std::chrono::system_clock::time_point> Trigger::NextFiring(
    const sun::Sky* sky, std::chrono::system_clock::time_point from) const {
  const auto minute = std::chrono::floor<std::chrono::minutes>(from);
  if (Event == kTriggerTime) {
    auto clock = readClock(Parameter);
    return clock ? nextClockTime(*clock, minute) : std::nullopt;
  }
  if (Event != kTriggerSun || sky == nullptr) return std::nullopt;
  auto time = sun::ParseSunTime(Parameter);
  return time ? sun::NextFiring(*sky, *time, minute) : std::nullopt;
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
