#include "services/hub/darkness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorbel::hub {
namespace {

device::State state(std::optional<bool> power, std::optional<double> intensity) {
  device::State s;
  s.Power = power;
  s.Intensity = intensity;
  return s;
}

device::State warm() {
  device::State s;
  s.Color = color::Color{.K = 2700};
  return s;
}

struct Step {
  device::State requested;
  std::optional<bool> shownOn;
  std::string sent;  // the fitted state's text
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

class DarknessSequences : public testing::TestWithParam<Sequence> {};

TEST_P(DarknessSequences, FitEachStateInTurn) {
  Darkness darkness;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.requested.String());
    EXPECT_EQ(darkness.Fit(step.requested, step.shownOn).String(), step.sent);
  }
}

constexpr auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, DarknessSequences,
    testing::Values(
        // An effect that says nothing of power fades out and in again: the power it took comes
        // back, and stays with it while the lamp waits to be switched on.
        Sequence{"FadingOutAndIn",
                 {{state(kNone, 0.5), true, "(50.0%)"},
                  {state(kNone, 0), true, "(off)"},
                  {state(kNone, 0), false, "(off)"},
                  {state(kNone, 0.3), false, "(on, 30.0%)"},
                  {state(kNone, 0.4), false, "(on, 40.0%)"},
                  {state(kNone, 0.5), true, "(on, 50.0%)"}}},
        // Power asked for with darkness: on again with the next intensity.
        Sequence{"OnButDark",
                 {{state(true, 0), true, "(off)"}, {state(kNone, 0.2), false, "(on, 20.0%)"}}},
        // Power stated afterwards is kept to, and darkness forgotten.
        Sequence{"PowerSaysOff",
                 {{state(kNone, 0), true, "(off)"},
                  {state(false, 0.5), false, "(off, 50.0%)"},
                  {state(kNone, 0.5), false, "(50.0%)"}}},
        Sequence{"DarkAndOff",
                 {{state(false, 0), true, "(off)"}, {state(kNone, 0.5), false, "(50.0%)"}}},
        // A lamp switched off by hand is not switched on by an effect passing through darkness.
        Sequence{"OffAlready",
                 {{state(kNone, 0), false, "(off)"}, {state(kNone, 0.5), false, "(50.0%)"}}},
        // A state without intensity leaves darkness as it is; an empty one ends it.
        Sequence{"ColourOnlyAndEmpty",
                 {{state(kNone, 0), true, "(off)"},
                  {warm(), false, "(k:2700)"},
                  {state(kNone, 0.5), false, "(on, 50.0%)"},
                  {device::State{}, true, "()"},
                  {state(kNone, 0.5), true, "(50.0%)"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorbel::hub
