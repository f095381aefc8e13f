#include "services/nanoleaf/panel.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorbel::nanoleaf {

namespace {

using std::chrono::milliseconds;

constexpr RGBA kOff{0, 0, 0, 0};
constexpr milliseconds kTransitionUnit{100};
constexpr milliseconds kLongestTransition{6540 * 1000};

// The component times 255.0001, truncated, as a byte. Out-of-range values (an intensity above 1,
// a negative component) are held at the byte's ends instead of wrapping around into another
// colour.
std::uint8_t colorByte(double component) {
  const double scaled = component * 255.0001;
  if (!(scaled > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(scaled, 255.0));
}

// To the nearest unit, halves away from zero.
milliseconds roundToUnit(platform::Clock::duration duration) {
  const double units = std::chrono::duration<double>(duration) / kTransitionUnit;
  return kTransitionUnit * static_cast<std::int64_t>(std::round(units));
}

}  // namespace

RGBA LitBytes(const color::RGB& rgb, double intensity) {
  const color::RGB lit = rgb.AtIntensity(intensity);
  return {colorByte(lit.Red), colorByte(lit.Green), colorByte(lit.Blue), 255};
}

void Panel::apply(const device::State& change, platform::Clock::time_point transitionAt) {
  if (change.Power) On = *change.Power;
  if (change.Intensity) Intensity = *change.Intensity;
  if (!On) {
    if (ColorRGBA != kOff) update(kOff, transitionAt);
    return;
  }
  const color::Color colour = change.Color.value_or(color::Color{.RGB = color::RGB{1, 1, 1}});
  // Only the empty colour has no RGB form; it shows as full white.
  const auto rgb = colour.ToRGB();
  const RGBA bytes = rgb ? LitBytes(*rgb->RGB, Intensity) : RGBA{255, 255, 255, 255};
  if (bytes != ColorRGBA) update(bytes, transitionAt);
}

void Panel::update(const RGBA& bytes, platform::Clock::time_point transitionAt) {
  if (bytes != ColorRGBA) {
    ColorRGBA = bytes;
    Stale = true;
    SlowUpdates = kSlowUpdatesAfterChange;
    TicksUntilSlowUpdate = kTicksPerSlowUpdate;
  }
  TransitionAt = transitionAt;
}

PanelRecord Panel::message(platform::Clock::time_point now) const {
  const milliseconds transition =
      std::clamp(roundToUnit(TransitionAt - now), milliseconds::zero(), kLongestTransition);
  const auto units = static_cast<std::uint16_t>(transition / kTransitionUnit);
  return {static_cast<std::uint8_t>(ID >> 8),
          static_cast<std::uint8_t>(ID),
          ColorRGBA[0],
          ColorRGBA[1],
          ColorRGBA[2],
          ColorRGBA[3],
          static_cast<std::uint8_t>(units >> 8),
          static_cast<std::uint8_t>(units)};
}

}  // namespace quorbel::nanoleaf
