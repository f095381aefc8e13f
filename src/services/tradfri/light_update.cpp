#include "services/tradfri/light_update.h"

#include <algorithm>
#include <cmath>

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

std::string PowerPayload(int power) {
  return fmt::format("{{ \"3311\": [{{ \"5850\": {} }}] }}", power);
}

std::string BrightnessPayload(std::int64_t brightness) {
  return fmt::format("{{ \"3311\": [{{ \"5851\": {} }}] }}", brightness);
}

std::string ColorPayload(std::int64_t x, std::int64_t y, int transition) {
  return fmt::format("{{ \"3311\": [ {{\"5709\": {}, \"5710\": {}, \"5712\": {}}}] }}", x, y,
                     transition);
}

std::string ColorTemperaturePayload(std::int64_t mireds, int transition) {
  return fmt::format("{{ \"3311\": [ {{\"5711\": {}, \"5712\": {}}}] }}", mireds, transition);
}

std::string UpdateFailedText(Aspect aspect) {
  switch (aspect) {
    case Aspect::Intensity:
      return "Failed to update intensity state";
    case Aspect::Color:
      return "Failed to update color state";
    case Aspect::Power:
      return "Failed to update power state";
  }
  return "Failed to update state";
}

UpdatePlan PlanUpdate(const LightControl& reported, const device::State& desired) {
  UpdatePlan plan;
  if (desired.Intensity && reported.brightness && std::isfinite(*desired.Intensity) &&
      std::abs(*desired.Intensity - static_cast<double>(*reported.brightness) / kBrightnessScale) >=
          kIntensityThreshold) {
    plan.puts.push_back(
        {Aspect::Intensity, BrightnessPayload(toScale(*desired.Intensity, kBrightnessScale))});
  }
  if (desired.Color && IsWhiteSpectrum(reported)) {
    if (desired.Color->K && *desired.Color->K > 0) {
      const std::int64_t mireds =
          std::clamp(1'000'000 / *desired.Color->K, kColdestMireds, kWarmestMireds);
      if (mireds != *reported.mireds) {
        plan.puts.push_back({Aspect::Color, ColorTemperaturePayload(mireds, kColorTransition)});
      }
    }
  } else if (desired.Color && reported.x && reported.y) {
    const auto xy = desired.Color->ToXY();
    if (!xy || !std::isfinite(xy->XY->X) || !std::isfinite(xy->XY->Y)) {
      plan.report = false;
      return plan;
    }
    const double x = xy->XY->X;
    const double y = xy->XY->Y;
    if (std::abs(x - static_cast<double>(*reported.x) / kChromaticityScale) >=
            kChromaticityThreshold ||
        std::abs(y - static_cast<double>(*reported.y) / kChromaticityScale) >=
            kChromaticityThreshold) {
      plan.puts.push_back(
          {Aspect::Color, ColorPayload(toScale(x, kChromaticityScale),
                                       toScale(y, kChromaticityScale), kColorTransition)});
    }
  }
  if (desired.Power && reported.power && *desired.Power != (*reported.power > 0)) {
    plan.puts.push_back({Aspect::Power, PowerPayload(*desired.Power ? 1 : 0)});
  }
  return plan;
}

}  // namespace quorbel::tradfri
