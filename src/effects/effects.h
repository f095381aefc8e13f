// The kinds of effect: what state each device of an assignment should have at each step.
//
// Effects are plain values: fill the fields, share the effect as an `EffectPtr`, and never change
// it again. Every operation is const and writes nothing, so one effect may be read from any
// number of threads at once. `Random` draws from a generator that is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/contracts.h"
#include "device/state.h"
#include "internal/color/color.h"
#include "platform/result.h"

namespace quorbel::effects {

// The states of an effect: absent (JSON null) or a list, which may be empty. The two are kept
// apart so that what a client sent comes back as it was; both show nothing.
using StateList = std::optional<std::vector<device::State>>;

// The same state whatever the device and the round; applied once.
struct Manual final : Effect {
  std::optional<bool> Power;
  std::optional<color::Color> Color;
  std::optional<double> Intensity;
  std::optional<double> Temperature;

  std::string EffectDescription() const override;
  Duration Frequency() const override;
  device::State State(int index, int length, int round) const override;
};

// One state for every device, cycling through `States` with `Interleave` blended steps between
// two consecutive states.
struct Solid final : Effect {
  StateList States;
  std::int64_t AnimationMS = 0;
  int Interleave = 0;

  std::string EffectDescription() const override;
  Duration Frequency() const override;
  device::State State(int index, int length, int round) const override;
};

// The stops spread from the first device to the last, shifted by one device per round.
struct Gradient final : Effect {
  StateList States;
  std::int64_t AnimationMS = 0;
  bool Reverse = false;
  bool Interpolate = false;

  std::string EffectDescription() const override;
  Duration Frequency() const override;
  device::State State(int index, int length, int round) const override;
};

// The states repeated along the devices, shifted towards the start by one device per round.
struct Pattern final : Effect {
  StateList States;
  std::int64_t AnimationMS = 0;

  std::string EffectDescription() const override;
  Duration Frequency() const override;
  device::State State(int index, int length, int round) const override;
};

// A fresh random pick (or random blend) for every device on every application.
struct Random final : Effect {
  StateList States;
  bool Interpolate = false;
  std::int64_t AnimationMS = 0;

  std::string EffectDescription() const override;
  Duration Frequency() const override;
  device::State State(int index, int length, int round) const override;
};

// The stops spread over the range `Min`..`Max` of an assignment variable.
struct VRange final : VariableEffect {
  StateList States;
  std::string Variable;
  double Min = 0;
  double Max = 0;
  bool Interpolate = false;

  std::string EffectDescription() const override;
  Duration Frequency() const override;
  // The first state: what shows until the variable has a value.
  device::State State(int index, int length, int round) const override;
  std::string VariableName() const override;
  device::State VariableState(int index, int length, double value) const override;
};

// The assignment variable that drives `Adaptive`: how far the day has come at the home, 0 from
// sunset to sunrise and 1 at solar noon, set once a minute from the sun's position.
inline constexpr std::string_view kDaylightVariable = "sun.daylight";

// A white that follows the day: coolest and brightest at solar noon, warmest and dimmest from
// sunset to sunrise, in steps as small as the minutes of the daylight variable. `Sleep` holds the
// warm, dim end all day.
struct Adaptive final : VariableEffect {
  std::int64_t MinKelvin = 2200;
  std::int64_t MaxKelvin = 5500;
  double MinIntensity = 0.4;
  double MaxIntensity = 1;
  bool Sleep = false;

  std::string EffectDescription() const override;
  Duration Frequency() const override;
  // The warm, dim end: what shows until the sun is known, and without a place.
  device::State State(int index, int length, int round) const override;
  std::string VariableName() const override;
  // Kelvin and intensity `value` (0 to 1, outside clamped) of the way from the warm end to the
  // cool one.
  device::State VariableState(int index, int length, double value) const override;
};
// Nothing when `effect` is one that a client may give; otherwise an error that names the member by
// its path below `field`: "assign.effect.solid.animationMs must be 0 or more, not -5". Effects
// stored by earlier versions are still read and run as they are (a negative step applies once).
[[nodiscard]] Status CheckInput(std::string_view field, const EffectPtr& effect);

// The building blocks the kinds share, public so that their exact boundaries can be tested.
//
// The state that `factor` (nominally 0 to 1) picks from the non-empty `states`: stop i covers
// [i·si, (i+1)·si) with si = 1/(n-1) when interpolating (blending towards stop i+1) and 1/n when
// not. A factor that falls in no stop (1 or more, below 0, NaN, or one stop with interpolation)
// gives the last state.
device::State gradientStateFactor(std::span<const device::State> states, bool interpolate,
                                  double factor);

// `gradientStateFactor` at min(index / (length-1), 1), where NaN wins the minimum: a single
// device (0/0) gets the last state.
device::State gradientState(std::span<const device::State> states, bool interpolate,
                            std::int64_t index, std::int64_t length);

// "[" + the states' texts joined by ", " + "]".
std::string statesDescription(std::span<const device::State> states);

}  // namespace quorbel::effects
