#include "internal/jsontools/json_fields.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quorbel::jsontools {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Deepest bracket nesting outside strings; cheap enough to run before every parse.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{')
      deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
  }
  return deepest;
}

// Reads `count` decimal digits at `position`; false when any is not a digit.
bool readDigits(std::string_view text, std::size_t position, std::size_t count, int& out) {
  if (position + count > text.size()) return false;
  out = 0;
  for (std::size_t i = position; i < position + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool expectChar(std::string_view text, std::size_t position, char lower, char upper = 0) {
  return position < text.size() &&
         (text[position] == lower || (upper != 0 && text[position] == upper));
}

// Parses "±HH:MM" or "Z" at the end of a time stamp into its offset east of UTC.
std::optional<seconds> parseOffset(std::string_view rest) {
  if (rest == "Z" || rest == "z") return seconds(0);
  int hours = 0, minutes = 0;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
      !readDigits(rest, 1, 2, hours) || !readDigits(rest, 4, 2, minutes) || hours > 23 ||
      minutes > 59) {
    return std::nullopt;
  }
  seconds offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
  return rest[0] == '-' ? -offset : offset;
}

}  // namespace

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(key); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalsIgnoringAsciiCase(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  if (nestingDepth(text) > kMaxJsonDepth) return Fail("json nested too deeply");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("invalid json: ") + e.what());
  }
}

std::string FormatTime(TimePoint time) {
  // Whole seconds and the fraction by integer division: near the ends of the nanosecond range a
  // day or second rounded down is no longer a nanosecond count.
  std::int64_t count = std::chrono::duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t fraction = count % 1'000'000'000;
  seconds sinceEpoch(count / 1'000'000'000);
  if (fraction < 0) {
    fraction += 1'000'000'000;
    sinceEpoch -= seconds(1);
  }
  auto day = std::chrono::floor<days>(sinceEpoch);
  std::chrono::year_month_day date{std::chrono::sys_days(day)};
  std::chrono::hh_mm_ss clock{sinceEpoch - day};
  auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (fraction != 0) {
    auto digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + "Z";
}

Result<TimePoint> ParseTime(std::string_view text) {
  auto invalid = [&] { return Fail(fmt::format("invalid time stamp \"{}\"", text)); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, 0, 4, year) || !expectChar(text, 4, '-') ||
      !readDigits(text, 5, 2, month) || !expectChar(text, 7, '-') || !readDigits(text, 8, 2, day) ||
      !expectChar(text, 10, 'T', 't') || !readDigits(text, 11, 2, hour) ||
      !expectChar(text, 13, ':') || !readDigits(text, 14, 2, minute) ||
      !expectChar(text, 16, ':') || !readDigits(text, 17, 2, second)) {
    return invalid();
  }
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid();

  std::size_t position = 19;
  nanoseconds fraction(0);
  if (expectChar(text, position, '.')) {
    std::size_t start = ++position;
    std::int64_t scale = 100'000'000;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      fraction += nanoseconds((text[position] - '0') * scale);
      scale /= 10;
      ++position;
    }
    if (position == start) return invalid();
  }
  auto offset = parseOffset(text.substr(position));
  if (!offset) return invalid();

  // In seconds first: nanosecond time points reach only from 1677 to 2262, and a year such as
  // 9999 must be an error, not an overflow.
  seconds sinceEpoch = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                       std::chrono::minutes(minute) + seconds(second) - *offset;
  constexpr seconds limit =
      std::chrono::duration_cast<seconds>(TimePoint::duration::max()) - seconds(1);
  if (sinceEpoch > limit || sinceEpoch < -limit)
    return Fail(fmt::format("time stamp \"{}\" out of range", text));
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(sinceEpoch) + fraction);
}

Error TypeError(std::string_view expected, const nlohmann::json& value) {
  return Error(fmt::format("expected {}, got {}", expected, value.type_name()));
}

Status ExpectObject(const nlohmann::json& value) {
  if (value.is_object() || value.is_null()) return {};
  return Fail(TypeError("an object", value));
}

namespace detail {
namespace {

// An integer-valued JSON number as a double, or an error; JSON clients may write 2700.0.
Result<double> integralDouble(const nlohmann::json& value) {
  double number = value.get<double>();
  if (!std::isfinite(number) || std::trunc(number) != number) {
    return Fail(fmt::format("expected an integer, got {}", value.dump()));
  }
  return number;
}

Error outOfRange(const nlohmann::json& value) {
  return Error(fmt::format("integer {} out of range", value.dump()));
}

}  // namespace

Result<std::int64_t> ReadSigned(const nlohmann::json& value, std::int64_t lowest,
                                std::int64_t highest) {
  if (!value.is_number()) return Fail(TypeError("an integer", value));
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(highest)) return Fail(outOfRange(value));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < lowest || number > highest) return Fail(outOfRange(value));
    return number;
  }
  auto number = integralDouble(value);
  if (!number) return Fail(number.error());
  // Both bounds as doubles: highest may round up to 2^63, which is then out of range itself.
  if (*number < static_cast<double>(lowest) || *number >= static_cast<double>(highest) + 1.0) {
    return Fail(outOfRange(value));
  }
  return static_cast<std::int64_t>(*number);
}

Result<std::uint64_t> ReadUnsigned(const nlohmann::json& value, std::uint64_t highest) {
  if (!value.is_number()) return Fail(TypeError("an integer", value));
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > highest) return Fail(outOfRange(value));
    return number;
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < 0 || static_cast<std::uint64_t>(number) > highest) return Fail(outOfRange(value));
    return static_cast<std::uint64_t>(number);
  }
  auto number = integralDouble(value);
  if (!number) return Fail(number.error());
  if (*number < 0 || *number >= static_cast<double>(highest) + 1.0) return Fail(outOfRange(value));
  return static_cast<std::uint64_t>(*number);
}

Error AtIndex(const Error& error, std::size_t index) {
  return error.Wrap(fmt::format("[{}]", index));
}

}  // namespace detail
}  // namespace quorbel::jsontools
