#include "services/mqttbridge/light_command.h"

#include <cmath>
#include <optional>
#include <string>

#include "internal/jsontools/json_fields.h"

namespace quorbel::mqttbridge {
namespace {

using nlohmann::json;

// The number of a member within [low, high]; none when absent or null; an error when it is
// something else.
Result<std::optional<double>> number(const json& object, std::string_view key, double low,
                                     double high, std::string_view range) {
  const json* member = jsontools::FindMember(object, key);
  if (member == nullptr || member->is_null()) return std::optional<double>();
  if (!member->is_number() || !std::isfinite(member->get<double>()) ||
      member->get<double>() < low || member->get<double>() > high) {
    return Fail(std::string(key) + " must be a number " + std::string(range));
  }
  return std::optional<double>(member->get<double>());
}

// The colour temperature: Kelvin, or (below 1000) mireds.
Result<std::optional<std::int64_t>> kelvin(const json& command) {
  auto named = number(command, "color_temp_kelvin", 1000, 12000, "of Kelvin from 1000 to 12000");
  if (!named) return Fail(named.error());
  if (*named) return std::optional<std::int64_t>(std::llround(**named));
  auto either = number(command, "color_temp", 83, 12000,
                       "of Kelvin from 1000 to 12000 (or mireds from 83 to 999)");
  if (!either) return Fail(either.error());
  if (!*either) return std::optional<std::int64_t>();
  const double value = **either;
  return std::optional<std::int64_t>(std::llround(value >= 1000 ? value : 1e6 / value));
}

Result<std::optional<color::Color>> colorOf(const json& command) {
  const json* member = jsontools::FindMember(command, "color");
  if (member == nullptr || member->is_null()) return std::optional<color::Color>();
  if (!member->is_object()) return Fail("color must be an object");
  auto part = [&](std::string_view key, double high, std::string_view range) {
    return number(*member, key, 0, high, range);
  };
  auto x = part("x", 1, "from 0 to 1");
  auto y = part("y", 1, "from 0 to 1");
  if (!x || !y) return Fail((!x ? x : y).error().Wrap("color"));
  if (*x && *y) return std::optional(color::Color{.XY = color::XY{**x, **y}});
  auto h = part("h", 360, "from 0 to 360");
  auto s = part("s", 100, "from 0 to 100");
  if (!h || !s) return Fail((!h ? h : s).error().Wrap("color"));
  if (*h && *s) {
    return std::optional(color::Color{.HS = color::HueSat{std::fmod(**h, 360.0), **s / 100}});
  }
  auto r = part("r", 255, "from 0 to 255");
  auto g = part("g", 255, "from 0 to 255");
  auto b = part("b", 255, "from 0 to 255");
  if (!r || !g || !b) return Fail((!r ? r : !g ? g : b).error().Wrap("color"));
  if (*r && *g && *b) {
    return std::optional(color::Color{.RGB = color::RGB{**r / 255, **g / 255, **b / 255}});
  }
  return Fail("color must hold x and y, h and s, or r, g and b");
}

}  // namespace

Result<effects::Manual> ReadLightCommand(std::string_view payload) {
  if (payload.size() > kMaxCommandBytes) return Fail("the command is too long");
  auto parsed = jsontools::ParseJson(payload);
  if (!parsed) return Fail(parsed.error());
  const json& command = *parsed;
  if (!command.is_object()) return Fail("the command must be a JSON object");

  effects::Manual manual;
  if (const json* state = jsontools::FindMember(command, "state");
      state != nullptr && !state->is_null()) {
    if (*state != "ON" && *state != "OFF") return Fail("state must be \"ON\" or \"OFF\"");
    manual.Power = *state == "ON";
    if (!*manual.Power) return manual;
  }
  auto brightness = number(command, "brightness", 0, 255, "from 0 to 255");
  if (!brightness) return Fail(brightness.error());
  if (*brightness) manual.Intensity = **brightness / 255;
  auto temperature = kelvin(command);
  if (!temperature) return Fail(temperature.error());
  auto chosen = colorOf(command);
  if (!chosen) return Fail(chosen.error());
  if (*temperature) {
    manual.Color = color::Color{.K = **temperature};
  } else if (*chosen) {
    manual.Color = **chosen;
  }
  if (auto transition = number(command, "transition", 0, 3600, "of seconds from 0 to 3600");
      !transition) {
    return Fail(transition.error());
  }
  if (!manual.Power && !manual.Intensity && !manual.Color) {
    return Fail("the command asks for nothing: no state, brightness or colour");
  }
  // A brightness or a colour is asked of a lamp that is on.
  if (!manual.Power) manual.Power = true;
  return manual;
}

std::string LiteralPattern(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size());
  for (char c : text) {
    if (std::string_view("*?[]{},!\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace quorbel::mqttbridge
