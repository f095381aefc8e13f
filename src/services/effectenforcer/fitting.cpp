#include "services/effectenforcer/fitting.h"

namespace quorbel::effectenforcer {
namespace {

using device::ColorFlags;
using device::SupportFlags;

bool colorFits(const color::Color& color, ColorFlags flags,
               const std::optional<events::KelvinRange>& kelvinRange) {
  if ((color.K && !flags.HasAny(ColorFlags::K)) || (color.XY && !flags.HasAny(ColorFlags::XY)) ||
      (color.RGB && !flags.HasAny(ColorFlags::RGB)) ||
      (color.HS && !flags.HasAny(ColorFlags::HS))) {
    return false;
  }
  // A colour lamp takes Kelvin only within its range; a white-only lamp takes any Kelvin.
  if (color.K && flags.IsColor() && kelvinRange &&
      (*color.K < kelvinRange->Min || *color.K >= kelvinRange->Max)) {
    return false;
  }
  return true;
}

std::optional<color::Color> toFirstColorMode(const color::Color& color, ColorFlags flags) {
  if (flags.HasAny(ColorFlags::XY)) return color.ToXY();
  if (flags.HasAny(ColorFlags::RGB)) return color.ToRGB();
  if (flags.HasAny(ColorFlags::HS)) return color.ToHS();
  return std::nullopt;
}

}  // namespace

device::State FitState(const device::State& state, SupportFlags support, ColorFlags color,
                       const std::optional<events::KelvinRange>& kelvinRange) {
  device::State fitted;
  if (support.HasAny(SupportFlags::Power)) fitted.Power = state.Power;
  if (support.HasAny(SupportFlags::Temperature)) fitted.Temperature = state.Temperature;
  if (support.HasAny(SupportFlags::Intensity)) fitted.Intensity = state.Intensity;
  if (support.HasAny(SupportFlags::Color) && state.Color) {
    fitted.Color = colorFits(*state.Color, color, kelvinRange)
                       ? state.Color
                       : toFirstColorMode(*state.Color, color);
  }
  return fitted;
}

}  // namespace quorbel::effectenforcer
