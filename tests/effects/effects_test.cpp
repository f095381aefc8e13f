#include "effects/effects.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace quorbel::effects {
namespace {

using device::State;

// Power and intensity only, so that blends are easy to work out by hand: A -> B at f has
// intensity 0.2 + 0.6 f and stays on until f reaches 0.95.
State power(bool on, double intensity) {
  State state;
  state.Power = on;
  state.Intensity = intensity;
  return state;
}
const State A = power(true, 0.2);
const State B = power(false, 0.8);
const State C = power(true, 0.5);

void expectState(const State& actual, const State& expected, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(actual.Power, expected.Power);
  ASSERT_EQ(actual.Intensity.has_value(), expected.Intensity.has_value());
  if (expected.Intensity) {
    EXPECT_NEAR(*actual.Intensity, *expected.Intensity, 1e-9);
  }
  EXPECT_EQ(actual.Color, expected.Color);
  EXPECT_EQ(actual.Temperature, expected.Temperature);
}

template <typename T>
T withStates(std::vector<State> states) {
  T effect;
  effect.States = std::move(states);
  return effect;
}

TEST(GradientStateFactor, PicksTheStopOrTheBlendAtEachBoundary) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<State> states;
    bool interpolate;
    double factor;
    State expected;
  } cases[] = {
      {{A, B, C}, false, 0, A},
      {{A, B, C}, false, 1.0 / 3, B},
      {{A, B, C}, false, 0.999, C},
      {{A, B, C}, false, 1, C},
      {{A, B, C}, false, -0.1, C},  // below every stop: falls through to the last
      {{A, B, C}, false, nan, C},
      {{A, B}, true, 0.25, power(true, 0.35)},
      {{A, B}, true, 1, B},
      {{A, B, C}, true, 0.75, power(true, 0.65)},  // B -> C at 1/2: switching on after 0.05
      {{A, B, C}, true, 0.5, B.Interpolate(C, 0)},
      {{A}, true, 0, A},  // one stop with blending: the step width is infinite
      {{A}, false, 0.5, A},
  };
  for (const auto& c : cases) {
    expectState(gradientStateFactor(c.states, c.interpolate, c.factor), c.expected,
                ::testing::PrintToString(c.factor) + (c.interpolate ? " interpolated" : ""));
  }
}

TEST(GradientState, SpreadsStopsFromFirstToLastDevice) {
  struct Case {
    int index;
    int length;
    State expected;
  } cases[] = {
      {0, 1, B},  // 0/0: the last stop
      {0, 3, A}, {1, 3, power(true, 0.5)}, {2, 3, B}, {5, 3, B},
  };
  for (const auto& c : cases) {
    expectState(gradientState(std::vector{A, B}, true, c.index, c.length), c.expected,
                std::to_string(c.index) + " of " + std::to_string(c.length));
  }
}

TEST(Solid, CyclesThroughItsStatesWithInterleavedBlends) {
  struct Case {
    std::vector<State> states;
    int interleave;
    std::vector<State> rounds;
  } cases[] = {
      {{}, 0, {State{}, State{}}},
      {{C}, 3, {C, C, C}},
      {{A, B, C}, 0, {A, B, C, A}},
      {{A, B}, 0, {A, B, A, B}},
      {{A, B}, 1, {A, power(true, 0.5), B, power(true, 0.5), A}},
      {{A, B},
       2,
       {A, power(true, 0.4), power(true, 0.6), B, power(true, 0.6), power(true, 0.4), A}},
      {{A, B}, -1, {A, B, A}},  // below zero: blending on, one step per state
  };
  for (const auto& c : cases) {
    const auto solid = withStates<Solid>(c.states);
    auto effect = solid;
    effect.Interleave = c.interleave;
    for (std::size_t round = 0; round < c.rounds.size(); ++round) {
      expectState(effect.State(0, 4, static_cast<int>(round)), c.rounds[round],
                  "interleave " + std::to_string(c.interleave) + " round " + std::to_string(round));
      // Every device sees the same state.
      expectState(effect.State(3, 4, static_cast<int>(round)), c.rounds[round], "last device");
    }
    EXPECT_EQ(effect.States, c.states) << "the effect's own list stays as it was";
  }
}

TEST(Gradient, MovesThePictureOneDevicePerRound) {
  const State mid = power(true, 0.5);
  struct Case {
    bool reverse;
    int round;
    std::vector<State> devices;
  } cases[] = {
      {false, 0, {A, mid, B}}, {false, 1, {B, A, mid}},
      {false, 3, {A, mid, B}},  // a whole turn looks like round 0
      {true, 1, {mid, B, A}},  {true, 3, {A, mid, B}},
  };
  for (const auto& c : cases) {
    auto effect = withStates<Gradient>({A, B});
    effect.Interpolate = true;
    effect.Reverse = c.reverse;
    for (int index = 0; index < 3; ++index) {
      expectState(effect.State(index, 3, c.round), c.devices[static_cast<std::size_t>(index)],
                  std::string(c.reverse ? "reverse" : "forward") + " round " +
                      std::to_string(c.round) + " device " + std::to_string(index));
    }
  }
}

TEST(Gradient, EdgesOfTheDeviceList) {
  auto effect = withStates<Gradient>({A, B, C});
  expectState(effect.State(0, 1, 7), C, "a single device takes the last stop");
  expectState(effect.State(1, 3, 0), B, "stops without blending");
  expectState(effect.State(0, 0, 0), State{}, "no devices");
  expectState(Gradient{}.State(0, 3, 0), State{}, "no stops");
}

TEST(Pattern, RepeatsAlongTheDevicesAndShiftsTowardsTheStart) {
  const auto effect = withStates<Pattern>({A, B, C});
  const std::vector<std::vector<State>> rounds = {{A, B, C, A}, {B, C, A, B}};
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    for (int index = 0; index < 4; ++index) {
      expectState(effect.State(index, 4, static_cast<int>(round)),
                  rounds[round][static_cast<std::size_t>(index)],
                  "round " + std::to_string(round) + " device " + std::to_string(index));
    }
  }
  expectState(Pattern{}.State(0, 4, 0), State{}, "no states");
}

TEST(Random, PicksEveryStateAndBlendsWithinTheRange) {
  auto pick = withStates<Random>({A, B});
  std::set<double> seen;
  for (int i = 0; i < 200; ++i) {
    const State state = pick.State(i, 200, 0);
    ASSERT_TRUE(state == A || state == B) << state.String();
    seen.insert(*state.Intensity);
  }
  EXPECT_EQ(seen.size(), 2U);

  auto blend = pick;
  blend.Interpolate = true;
  std::set<double> blends;
  for (int i = 0; i < 50; ++i) {
    const double intensity = *blend.State(0, 1, i).Intensity;
    EXPECT_GE(intensity, 0.2);
    EXPECT_LT(intensity, 0.8);
    blends.insert(intensity);
  }
  EXPECT_GT(blends.size(), 40U) << "a fresh number on every call";
  expectState(Random{}.State(0, 1, 0), State{}, "no states");
}

TEST(VRange, FollowsTheVariableBetweenMinAndMax) {
  auto effect = withStates<VRange>({A, B});
  effect.Interpolate = true;
  effect.Min = 20;
  effect.Max = 25;
  struct Case {
    double value;
    State expected;
  } cases[] = {
      {22.5, power(true, 0.5)}, {19, A}, {20, A}, {26, B}, {25, B}, {std::nan(""), B},
  };
  for (const auto& c : cases) {
    expectState(effect.VariableState(0, 1, c.value), c.expected, ::testing::PrintToString(c.value));
  }

  auto point = effect;
  point.Max = 20;
  expectState(point.VariableState(0, 1, 20), A, "at a one-point range");
  expectState(point.VariableState(0, 1, 20.1), B, "above a one-point range");

  expectState(effect.State(0, 1, 5), A, "before the variable has a value");
  expectState(VRange{}.State(0, 1, 0), State{}, "no states");
  expectState(VRange{}.VariableState(0, 1, 1), State{}, "no states");
}

TEST(Adaptive, RunsFromTheWarmDimEndAtNightToTheCoolBrightOneAtNoon) {
  Adaptive effect;
  auto white = [](double intensity, std::int64_t kelvin) {
    State state = power(true, intensity);
    state.Color.emplace().K = kelvin;
    return state;
  };
  struct Case {
    double daylight;
    State expected;
  } cases[] = {
      {0, white(0.4, 2200)},        {1, white(1, 5500)},   {0.5, white(0.7, 3850)},
      {-0.2, white(0.4, 2200)},     {1.5, white(1, 5500)}, {std::nan(""), white(0.4, 2200)},
      {0.001, white(0.4006, 2203)},
  };
  for (const auto& c : cases) {
    expectState(effect.VariableState(3, 5, c.daylight), c.expected,
                ::testing::PrintToString(c.daylight));
  }
  EXPECT_EQ(effect.VariableName(), "sun.daylight");
  EXPECT_EQ(effect.Frequency(), Duration::zero());
  expectState(effect.State(0, 1, 9), white(0.4, 2200), "before the sun is known");

  Adaptive sleep;
  sleep.Sleep = true;
  expectState(sleep.VariableState(0, 1, 1), white(0.4, 2200), "asleep at noon");

  // Limits beyond what lamps take (refused from clients, but perhaps stored by others) are held
  // within it.
  Adaptive wild;
  wild.MinKelvin = -50;
  wild.MaxKelvin = 100000;
  wild.MinIntensity = -1;
  wild.MaxIntensity = 3;
  expectState(wild.VariableState(0, 1, 0), white(0, 1000), "the low end");
  expectState(wild.VariableState(0, 1, 1), white(1, 10000), "the high end");
}

TEST(Manual, GivesItsFieldsWhateverTheArguments) {
  Manual effect;
  effect.Power = true;
  effect.Intensity = 0.5;
  effect.Color.emplace().K = 2700;
  State expected = power(true, 0.5);
  expected.Color = effect.Color;
  EXPECT_EQ(effect.State(0, 1, 0), expected);
  EXPECT_EQ(effect.State(7, 9, 1234), expected);
  EXPECT_EQ(effect.Frequency(), Duration::zero());
}

TEST(Effects, Descriptions) {
  auto solid = withStates<Solid>({A, B});
  solid.AnimationMS = 1000;
  solid.Interleave = 1;
  auto gradient = withStates<Gradient>({A});
  gradient.AnimationMS = 20;
  gradient.Interpolate = true;
  auto pattern = withStates<Pattern>({});
  pattern.AnimationMS = -5;
  auto random = withStates<Random>({B});
  random.AnimationMS = 300;
  auto range = withStates<VRange>({});
  range.Variable = "temperature.avg";
  range.Min = 20;
  range.Max = 25.46;
  const Manual empty;
  const Adaptive adaptive;
  Manual manual;
  manual.Power = false;
  manual.Intensity = 0.5;

  struct Case {
    const Effect& effect;
    std::string text;
  } cases[] = {
      {solid, "Solid(states:[(on, 20.0%), (off, 80.0%)], anim:1000ms, interleave:1)"},
      {gradient, "Gradient(states:[(on, 20.0%)], anim:20ms, int:true)"},
      {pattern, "Pattern(states:[], anim:-5ms)"},
      {random, "Random(states:[(off, 80.0%)], anim:300ms, int:false)"},
      {range, "VRange(states:[], name:temperature.avg, range:20.0..25.5)"},
      {manual, "Manual(off, 50.0%)"},
      {adaptive, "Adaptive(2200..5500K, 40..100%, sleep:false)"},
      {empty, "Manual()"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.effect.EffectDescription(), c.text);
}

TEST(Effects, FrequencyIsTheAnimationTime) {
  auto solid = withStates<Solid>({A});
  solid.AnimationMS = 250;
  EXPECT_EQ(solid.Frequency(), std::chrono::milliseconds(250));
  solid.AnimationMS = -5;
  EXPECT_EQ(solid.Frequency(), std::chrono::milliseconds(-5));
  solid.AnimationMS = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(solid.Frequency(), Duration::max()) << "saturates instead of overflowing";
  EXPECT_EQ(VRange{}.Frequency(), Duration::zero());
}

}  // namespace
}  // namespace quorbel::effects
