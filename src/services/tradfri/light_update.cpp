#include "services/tradfri/light_update.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace quorbel::tradfri {

namespace {

// The gateway's scale of a value from 0 to 1, kept within its range.
std::int64_t toScale(double value, double scale) {
  return RoundHalfAwayFromZero(std::clamp(value * scale, 0.0, scale));
}

}  // namespace

std::int64_t RoundHalfAwayFromZero(double value) { return std::llround(value); }

std::string KeyExchangePayload(std::string_view identity) {
  return fmt::format("{{\"9090\":\"{}\"}}", identity);
}

std::string LightPayload(const LightControl& put) {
  std::vector<std::string> members;
  if (put.power) members.push_back(fmt::format("\"5850\": {}", *put.power));
  if (put.brightness) members.push_back(fmt::format("\"5851\": {}", *put.brightness));
  const bool xy = put.x && put.y;
  if (xy) {
    members.push_back(fmt::format("\"5709\": {}", *put.x));
    members.push_back(fmt::format("\"5710\": {}", *put.y));
  }
  if (put.mireds) members.push_back(fmt::format("\"5711\": {}", *put.mireds));
  if (xy || put.mireds) members.push_back(fmt::format("\"5712\": {}", kColorTransition));
  return fmt::format("{{ \"3311\": [{{ {} }}] }}", fmt::join(members, ", "));
}

LightControl Applied(LightControl shown, const LightControl& put) {
  if (put.power) shown.power = put.power;
  if (put.brightness) shown.brightness = put.brightness;
  if (put.x && put.y) {
    shown.x = put.x;
    shown.y = put.y;
  }
  if (put.mireds) shown.mireds = put.mireds;
  return shown;
}

UpdatePlan PlanUpdate(const LightControl& shown, const device::State& desired) {
  UpdatePlan plan;
  if (desired.Intensity && shown.brightness && std::isfinite(*desired.Intensity) &&
      std::abs(*desired.Intensity - static_cast<double>(*shown.brightness) / kBrightnessScale) >=
          kIntensityThreshold) {
    plan.put.brightness = toScale(*desired.Intensity, kBrightnessScale);
  }
  if (desired.Color && IsWhiteSpectrum(shown)) {
    if (desired.Color->K && *desired.Color->K > 0) {
      const std::int64_t mireds =
          std::clamp(1'000'000 / *desired.Color->K, kColdestMireds, kWarmestMireds);
      if (mireds != *shown.mireds) plan.put.mireds = mireds;
    }
  } else if (desired.Color && shown.x && shown.y) {
    const auto xy = desired.Color->ToXY();
    if (!xy || !std::isfinite(xy->XY->X) || !std::isfinite(xy->XY->Y)) {
      plan.report = false;
      return plan;
    }
    const double x = xy->XY->X;
    const double y = xy->XY->Y;
    if (std::abs(x - static_cast<double>(*shown.x) / kChromaticityScale) >=
            kChromaticityThreshold ||
        std::abs(y - static_cast<double>(*shown.y) / kChromaticityScale) >=
            kChromaticityThreshold) {
      plan.put.x = toScale(x, kChromaticityScale);
      plan.put.y = toScale(y, kChromaticityScale);
    }
  }
  if (desired.Power && shown.power && *desired.Power != (*shown.power > 0)) {
    plan.put.power = *desired.Power ? 1 : 0;
  }
  return plan;
}

}  // namespace quorbel::tradfri
