// The state of one device: power, temperature set point, intensity and colour, each optional
// (absent means "no opinion" in a desired state and "unknown" in a reported one).
//
// A value type: built once, never changed after it is shared; safe to copy and read from any
// thread. `quorbel::Effect::State` returns one.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/color/color.h"
#include "platform/result.h"

namespace quorbel::device {

struct State {
  std::optional<bool> Power;
  std::optional<double> Temperature;
  std::optional<double> Intensity;
  std::optional<color::Color> Color;

  bool Empty() const { return !Power && !Temperature && !Intensity && !Color; }

  // The present fields, e.g. "(on, 21.500000°C, 50.0%, k:2700)"; "()" when empty.
  std::string String() const;

  // The state `factor` (0 to 1) of the way towards `other`, field by field. A field present on
  // one side only is taken from that side. Power switching off stays on until 0.95, power
  // switching on comes on after 0.05, so lights fade before they go dark.
  State Interpolate(const State& other, double factor) const;

  bool operator==(const State&) const = default;
};

// {"power", "temperature", "intensity", "color"}: every key always written, absent as null;
// the colour in its text form.
nlohmann::json ToJson(const State& state);
[[nodiscard]] Status FromJson(const nlohmann::json& json, State& state);
// The text of ToJson(state).dump(), written straight: device records are written many times a
// second while an effect runs.
void AppendJson(std::string& out, const State& state);

}  // namespace quorbel::device
