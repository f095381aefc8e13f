#include "services/tradfri/light_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quorbel::tradfri {

// Found by GoogleTest in the plan's namespace, so that a failed comparison shows the payloads.
void PrintTo(const UpdatePlan& plan, std::ostream* out) {
  *out << (plan.Changes() ? LightPayload(plan.put) : "nothing") << "; "
       << (plan.report ? "reported" : "unreported");
}

namespace {

TEST(LightUpdate, PayloadsAreTheGatewaysTextsByteForByte) {
  EXPECT_EQ(KeyExchangePayload("Quorbel4_42"), "{\"9090\":\"Quorbel4_42\"}");
  EXPECT_EQ(LightPayload({.power = 0}), "{ \"3311\": [{ \"5850\": 0 }] }");
  EXPECT_EQ(LightPayload({.brightness = 254}), "{ \"3311\": [{ \"5851\": 254 }] }");
  EXPECT_EQ(LightPayload({.x = 30015, .y = 26870}),
            "{ \"3311\": [{ \"5709\": 30015, \"5710\": 26870, \"5712\": 5 }] }");
  EXPECT_EQ(LightPayload({.mireds = 370}), "{ \"3311\": [{ \"5711\": 370, \"5712\": 5 }] }");
  // Every member in one record, in the gateway's order.
  EXPECT_EQ(LightPayload({1, 127, 19661, 32768}),
            "{ \"3311\": [{ \"5850\": 1, \"5851\": 127, \"5709\": 19661, \"5710\": 32768, "
            "\"5712\": 5 }] }");
}

TEST(LightUpdate, WhatWasPutIsWhatTheLightShowsAndTheRestStays) {
  const LightControl shown{0, 101, 30015, 26870, std::nullopt};
  EXPECT_EQ(Applied(shown, {.power = 1, .x = 1, .y = 2}),
            (LightControl{1, 101, 1, 2, std::nullopt}));
  EXPECT_EQ(Applied({1, 254, 31103, 27007, 400}, {.mireds = 250}).mireds, 250);
  EXPECT_EQ(Applied(shown, {}), shown);
  // A white bulb's record keeps having no colour.
  EXPECT_EQ(Applied({1, 254, std::nullopt, std::nullopt, std::nullopt}, {.brightness = 3}),
            (LightControl{1, 3, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(LightUpdate, RoundingTakesHalvesAwayFromZero) {
  EXPECT_EQ(RoundHalfAwayFromZero(0.5), 1);
  EXPECT_EQ(RoundHalfAwayFromZero(2.5), 3);
  EXPECT_EQ(RoundHalfAwayFromZero(-0.5), -1);
  EXPECT_EQ(RoundHalfAwayFromZero(126.49999), 126);
  EXPECT_EQ(RoundHalfAwayFromZero(127.0), 127);
}

// A colour bulb as recorded: off, brightness 101, x 30015, y 26870.
const LightControl kBulbControl{0, 101, 30015, 26870, std::nullopt};
const LightControl kWhiteBulbControl{1, 254, std::nullopt, std::nullopt, std::nullopt};
// A white-spectrum bulb as recorded: on, full, 400 mireds (2500 K).
const LightControl kWhiteSpectrumControl{1, 254, 31103, 27007, 400};

color::Color xy(double x, double y) {
  color::Color color;
  color.XY = color::XY{x, y};
  return color;
}

color::Color kelvin(std::int64_t k) {
  color::Color color;
  color.K = k;
  return color;
}

// A desired state from its optional parts.
device::State desire(std::optional<bool> power, std::optional<double> intensity,
                     std::optional<color::Color> color = std::nullopt,
                     std::optional<double> temperature = std::nullopt) {
  device::State state;
  state.Power = power;
  state.Intensity = intensity;
  state.Color = std::move(color);
  state.Temperature = temperature;
  return state;
}

constexpr auto kNone = std::nullopt;

struct PlanCase {
  std::string name;

  friend void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }
  LightControl reported;
  device::State desired;
  UpdatePlan plan;
};

class Plans : public testing::TestWithParam<PlanCase> {};

TEST_P(Plans, PutOnlyWhatDiffersBeyondTheThresholds) {
  EXPECT_EQ(PlanUpdate(GetParam().reported, GetParam().desired), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Plans,
    testing::Values(
        PlanCase{"ItsOwnReportedStateSendsNothing", kBulbControl, ReportedState(kBulbControl), {}},
        PlanCase{"NothingDesiredSendsNothing", kBulbControl, {}, {}},
        PlanCase{
            "IntensityWithinTheThreshold", kBulbControl, desire(kNone, 101.0 / 254 + 0.009), {}},
        PlanCase{"IntensityBeyondTheThreshold",
                 kBulbControl,
                 desire(kNone, 101.0 / 254 + 0.011),
                 {{.brightness = 104}}},
        PlanCase{
            "IntensityAtAHalfRoundsUp", kBulbControl, desire(kNone, 0.5), {{.brightness = 127}}},
        PlanCase{
            "IntensityBeyondFullIsFull", kBulbControl, desire(kNone, 1.7), {{.brightness = 254}}},
        PlanCase{"ChromaticityWithinTheThreshold",
                 kBulbControl,
                 desire(kNone, kNone, xy(30015.0 / 65535 + 0.00009, 26870.0 / 65535 - 0.00009)),
                 {}},
        PlanCase{"AColourAloneLeavesPowerAndBrightness",
                 kBulbControl,
                 desire(kNone, kNone, xy(0.3, 0.6)),
                 {{.x = 19661, .y = 39321}}},
        PlanCase{"AllThreeTogether",
                 kBulbControl,
                 desire(true, 1.0, xy(0.3, 0.6)),
                 {{.power = 1, .brightness = 254, .x = 19661, .y = 39321}}},
        PlanCase{"AnyOtherColourFormTravelsAsXY",
                 kBulbControl,
                 desire(kNone, kNone, kelvin(2700)),
                 {{.x = 30398, .y = 26778}}},
        PlanCase{"AnEmptyColourEndsTheUpdateUnreported",
                 kBulbControl,
                 desire(true, 1.0, color::Color{}),
                 {{.brightness = 254}, false}},
        // A bulb that reports no colour is never sent one: it would differ at every pass.
        PlanCase{
            "AWhiteBulbGetsNoColour", kWhiteBulbControl, desire(kNone, kNone, xy(0.3, 0.6)), {}},
        PlanCase{"AWhiteBulbStillDimsAndSwitches",
                 kWhiteBulbControl,
                 desire(false, 0.5, xy(0.3, 0.6)),
                 {{.power = 0, .brightness = 127}}},
        PlanCase{"AWhiteSpectrumBulbAtItsWhiteGetsNothing",
                 kWhiteSpectrumControl,
                 desire(kNone, kNone, kelvin(2500)),
                 {}},
        PlanCase{"AWhiteSpectrumBulbHoldsAColdWhiteToItsColdest",
                 kWhiteSpectrumControl,
                 desire(kNone, kNone, kelvin(6500)),
                 {{.mireds = 250}}},
        PlanCase{"ARecordThatReportsNothingIsLeftAlone",
                 LightControl{},
                 desire(true, 1.0, xy(0.3, 0.6)),
                 {}},
        PlanCase{"TheTemperatureIsNeverSent", kBulbControl, desire(kNone, kNone, kNone, 21.5), {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorbel::tradfri
