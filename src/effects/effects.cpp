#include "effects/effects.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/log.h"

namespace quorbel::effects {
namespace {

// The stop boundaries rely on IEEE infinities and NaN (one stop with interpolation, one device).
static_assert(std::numeric_limits<double>::is_iec559);

// The state at `factor` over `count` states reached through `at`, which lets Solid append its
// first state without copying the list.
template <typename At>
device::State stateAtFactor(std::size_t count, const At& at, bool interpolate, double factor) {
  const double n = static_cast<double>(count);
  const double increment =
      !interpolate ? 1 / n : (count > 1 ? 1 / (n - 1) : std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < count; ++i) {
    const double low = static_cast<double>(i) * increment;
    if (!(low <= factor && factor < static_cast<double>(i + 1) * increment)) continue;
    if (!interpolate || i == count - 1) return at(i);
    double f = (factor - low) / increment;
    if (!(0 <= f && f <= 1)) {
      // Rounding at a boundary is the only way here; report it and stay within the blend.
      platform::LogPrint(
          fmt::format("assert(0 <= f <= 1) f = {:.2f} (if = {:.2f}, a = {:.2f}, si = {:.2f})", f,
                      factor, low, increment));
      f = std::clamp(f, 0.0, 1.0);
    }
    return at(i).Interpolate(at(i + 1), f);
  }
  return at(count - 1);
}

// min(index / (length-1), 1) with NaN winning; one device is 0/0.
double gradientFactor(std::int64_t index, std::int64_t length) {
  if (length == 1) return std::numeric_limits<double>::quiet_NaN();
  const double ratio = static_cast<double>(index) / static_cast<double>(length - 1);
  return std::isnan(ratio) ? ratio : std::min(ratio, 1.0);
}

// `value` mod `count` in 0..count-1, also for values that cannot come from a running
// assignment (negative rounds), so that no index ever leaves the list.
std::size_t wrapIndex(std::int64_t value, std::size_t count) {
  const auto n = static_cast<std::int64_t>(count);
  return static_cast<std::size_t>(((value % n) + n) % n);
}

Duration animationFrequency(std::int64_t milliseconds) {
  // Saturate instead of overflowing: an absurd animation time is simply "never".
  constexpr std::int64_t limit =
      Duration::max().count() / std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();
  if (milliseconds > limit) return Duration::max();
  if (milliseconds < -limit) return Duration::min();
  return std::chrono::milliseconds(milliseconds);
}

// Uniform in [0, 1): 53 random bits. One generator per thread, seeded once, so concurrent
// callers never share state.
double randomUnit() {
  thread_local std::mt19937_64 generator = [] {
    std::seed_seq seed{
        static_cast<std::uint64_t>(std::random_device{}()),
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937_64(seed);
  }();
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// An absent list of states behaves as an empty one.
std::span<const device::State> listOf(const StateList& states) {
  if (!states) return {};
  return *states;
}

}  // namespace

device::State gradientStateFactor(std::span<const device::State> states, bool interpolate,
                                  double factor) {
  return stateAtFactor(
      states.size(), [&](std::size_t i) -> const device::State& { return states[i]; }, interpolate,
      factor);
}

device::State gradientState(std::span<const device::State> states, bool interpolate,
                            std::int64_t index, std::int64_t length) {
  return gradientStateFactor(states, interpolate, gradientFactor(index, length));
}

std::string statesDescription(std::span<const device::State> states) {
  std::string text = "[";
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i > 0) text += ", ";
    text += states[i].String();
  }
  return text + "]";
}

std::string Manual::EffectDescription() const { return "Manual" + State(0, 0, 0).String(); }

Duration Manual::Frequency() const { return Duration::zero(); }

device::State Manual::State(int, int, int) const {
  return device::State{
      .Power = Power, .Temperature = Temperature, .Intensity = Intensity, .Color = Color};
}

std::string Solid::EffectDescription() const {
  return fmt::format("Solid(states:{}, anim:{}ms, interleave:{})",
                     statesDescription(listOf(States)), AnimationMS, Interleave);
}

Duration Solid::Frequency() const { return animationFrequency(AnimationMS); }

device::State Solid::State(int, int, int round) const {
  const std::span<const device::State> states = listOf(States);
  const std::size_t n = states.size();
  if (n == 0) return {};
  if (n == 1) return states.front();
  const std::int64_t steps = std::max<std::int64_t>(std::int64_t{Interleave} + 1, 1);
  if (steps == 1) {
    return gradientState(states, Interleave != 0, static_cast<std::int64_t>(wrapIndex(round, n)),
                         static_cast<std::int64_t>(n));
  }
  // The list followed by its first state again, so the last state blends back into the first.
  const std::int64_t cycle = static_cast<std::int64_t>(n) * steps;
  const auto at = [&](std::size_t i) -> const device::State& {
    return i < n ? states[i] : states.front();
  };
  const auto position =
      static_cast<std::int64_t>(wrapIndex(round, static_cast<std::size_t>(cycle)));
  return stateAtFactor(n + 1, at, true, gradientFactor(position, cycle + 1));
}

std::string Gradient::EffectDescription() const {
  return fmt::format("Gradient(states:{}, anim:{}ms, int:{})", statesDescription(listOf(States)),
                     AnimationMS, Interpolate);
}

Duration Gradient::Frequency() const { return animationFrequency(AnimationMS); }

device::State Gradient::State(int index, int length, int round) const {
  const std::span<const device::State> states = listOf(States);
  // No devices, nothing to show (and no modulo by zero).
  if (states.empty() || length <= 0) return {};
  const std::int64_t shift = (Reverse ? -std::int64_t{round} : std::int64_t{round}) % length;
  const std::int64_t position = (std::int64_t{index} + length - shift) % length;
  return gradientState(states, Interpolate, position, length);
}

std::string Pattern::EffectDescription() const {
  return fmt::format("Pattern(states:{}, anim:{}ms)", statesDescription(listOf(States)),
                     AnimationMS);
}

Duration Pattern::Frequency() const { return animationFrequency(AnimationMS); }

device::State Pattern::State(int index, int, int round) const {
  const std::span<const device::State> states = listOf(States);
  if (states.empty()) return {};
  return states[wrapIndex(std::int64_t{index} + round, states.size())];
}

std::string Random::EffectDescription() const {
  return fmt::format("Random(states:{}, anim:{}ms, int:{})", statesDescription(listOf(States)),
                     AnimationMS, Interpolate);
}

Duration Random::Frequency() const { return animationFrequency(AnimationMS); }

device::State Random::State(int, int, int) const {
  const std::span<const device::State> states = listOf(States);
  if (states.empty()) return {};
  return gradientStateFactor(states, Interpolate, randomUnit());
}

std::string VRange::EffectDescription() const {
  return fmt::format("VRange(states:{}, name:{}, range:{:.1f}..{:.1f})",
                     statesDescription(listOf(States)), Variable, Min, Max);
}

Duration VRange::Frequency() const { return Duration::zero(); }

device::State VRange::State(int, int, int) const {
  const std::span<const device::State> states = listOf(States);
  return states.empty() ? device::State{} : states.front();
}

std::string VRange::VariableName() const { return Variable; }

device::State VRange::VariableState(int, int, double value) const {
  const std::span<const device::State> states = listOf(States);
  if (states.empty()) return {};
  if (value <= Min) return states.front();
  if (value >= Max) return states.back();
  // NaN fails both tests above and lands on the last state here.
  return gradientStateFactor(states, Interpolate, (value - Min) / (Max - Min));
}

std::string Adaptive::EffectDescription() const {
  return fmt::format("Adaptive({}..{}K, {:.0f}..{:.0f}%, sleep:{})", MinKelvin, MaxKelvin,
                     MinIntensity * 100, MaxIntensity * 100, Sleep);
}

Duration Adaptive::Frequency() const { return Duration::zero(); }

device::State Adaptive::State(int index, int length, int) const {
  return VariableState(index, length, 0);
}

std::string Adaptive::VariableName() const { return std::string(kDaylightVariable); }

device::State Adaptive::VariableState(int, int, double value) const {
  // Not a number counts as night: the safe end for sleep.
  const double share = Sleep || !(value > 0) ? 0 : std::min(value, 1.0);
  device::State state;
  state.Power = true;
  // Limits from a client are taken within what lamps and the colour tables know.
  state.Intensity = std::clamp(MinIntensity + share * (MaxIntensity - MinIntensity), 0.0, 1.0);
  color::Color white;
  const double kelvin =
      static_cast<double>(MinKelvin) + share * static_cast<double>(MaxKelvin - MinKelvin);
  white.SetK(std::llround(std::clamp(kelvin, 1000.0, 10000.0)));
  state.Color = white;
  return state;
}

Status CheckInput(std::string_view field, const EffectPtr& effect) {
  struct Animated {
    const char* key;
    std::int64_t milliseconds;
  };
  std::optional<Animated> animated;
  if (const auto* solid = dynamic_cast<const Solid*>(effect.get())) {
    animated = Animated{"solid", solid->AnimationMS};
  } else if (const auto* gradient = dynamic_cast<const Gradient*>(effect.get())) {
    animated = Animated{"gradient", gradient->AnimationMS};
  } else if (const auto* pattern = dynamic_cast<const Pattern*>(effect.get())) {
    animated = Animated{"pattern", pattern->AnimationMS};
  } else if (const auto* random = dynamic_cast<const Random*>(effect.get())) {
    animated = Animated{"random", random->AnimationMS};
  }
  if (const auto* adaptive = dynamic_cast<const Adaptive*>(effect.get())) {
    for (const auto& [key, kelvin] : {std::pair{"minKelvin", adaptive->MinKelvin},
                                      std::pair{"maxKelvin", adaptive->MaxKelvin}}) {
      if (kelvin < 1000 || kelvin > 10000)
        return Fail(
            fmt::format("{}.adaptive.{} must be 1000 to 10000, not {}", field, key, kelvin));
    }
    for (const auto& [key, intensity] : {std::pair{"minIntensity", adaptive->MinIntensity},
                                         std::pair{"maxIntensity", adaptive->MaxIntensity}}) {
      if (!(intensity >= 0 && intensity <= 1))
        return Fail(fmt::format("{}.adaptive.{} must be 0 to 1, not {}", field, key, intensity));
    }
  }
  if (!animated || animated->milliseconds >= 0) return {};
  return Fail(fmt::format("{}.{}.animationMs must be 0 or more, not {}", field, animated->key,
                          animated->milliseconds));
}

}  // namespace quorbel::effects
