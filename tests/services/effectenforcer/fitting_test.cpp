#include "services/effectenforcer/fitting.h"

#include <string>

#include <gtest/gtest.h>

namespace quorbel::effectenforcer {
namespace {

using device::ColorFlags;
using device::State;
using device::SupportFlags;

color::Color parse(const std::string& text) { return *color::Parse(text); }

State full(const std::string& colorText) {
  State state;
  state.Power = true;
  state.Temperature = 21.5;
  state.Intensity = 0.5;
  state.Color = parse(colorText);
  return state;
}

const SupportFlags kAll =
    SupportFlags::Power | SupportFlags::Intensity | SupportFlags::Color | SupportFlags::Temperature;
const SupportFlags kColourLamp =
    SupportFlags::Power | SupportFlags::Intensity | SupportFlags::Color;
const events::KelvinRange kWhiteRange{2000, 6500};

TEST(FitState, DropsWhatTheDeviceCannotTake) {
  struct Case {
    std::string name;
    SupportFlags support;
    std::string expected;
  } cases[] = {
      {"never reported", SupportFlags{}, "()"},
      {"power only", SupportFlags::Power, "(on)"},
      {"thermostat", SupportFlags::Temperature | SupportFlags::SensorTemperature, "(21.500000°C)"},
      {"sensors only", SupportFlags::SensorButtons | SupportFlags::SensorPresence, "()"},
      {"everything", kAll, "(on, 21.500000°C, 50.0%, k:2700)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitState(full("k:2700"), c.support, ColorFlags::K, std::nullopt).String(), c.expected)
        << c.name;
  }
}

TEST(FitState, ConvertsColoursToTheFirstModeTheDeviceTakes) {
  const auto xyOf = [](const std::string& text) { return parse(text).ToXY(); };
  struct Case {
    std::string name;
    std::string color;
    ColorFlags flags;
    std::optional<events::KelvinRange> range;
    std::optional<color::Color> expected;
  } cases[] = {
      {"kelvin to an xy lamp", "k:2700", ColorFlags::XY, std::nullopt, xyOf("k:2700")},
      {"kelvin to a white lamp", "k:2700", ColorFlags::K, std::nullopt, parse("k:2700")},
      {"white lamp ignores its range", "k:9000", ColorFlags::K, kWhiteRange, parse("k:9000")},
      {"within the range", "k:2700", ColorFlags::XY | ColorFlags::K, kWhiteRange, parse("k:2700")},
      {"below the range", "k:1500", ColorFlags::XY | ColorFlags::K, kWhiteRange, xyOf("k:1500")},
      {"at the top of the range", "k:6500", ColorFlags::XY | ColorFlags::K, kWhiteRange,
       xyOf("k:6500")},
      {"no range known", "k:9000", ColorFlags::XY | ColorFlags::K, std::nullopt, parse("k:9000")},
      {"xy preferred over rgb", "hs:120,1", ColorFlags::XY | ColorFlags::RGB, std::nullopt,
       xyOf("hs:120,1")},
      {"rgb lamp", "hs:120,1", ColorFlags::RGB, std::nullopt, parse("hs:120,1").ToRGB()},
      {"hs lamp", "xy:0.3,0.3", ColorFlags::HS, std::nullopt, parse("xy:0.3,0.3").ToHS()},
      {"fits as given", "rgb:#ff8000", ColorFlags::XY | ColorFlags::RGB, std::nullopt,
       parse("rgb:#ff8000")},
      {"hsk needs hs", "hsk:10,0.5,3000", ColorFlags::XY | ColorFlags::K, std::nullopt,
       xyOf("hsk:10,0.5,3000")},
      {"no colour mode", "hs:120,1", ColorFlags::HSK | ColorFlags::K, std::nullopt, std::nullopt},
      {"colour flags never reported", "k:2700", ColorFlags{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const State fitted = FitState(full(c.color), kColourLamp, c.flags, c.range);
    EXPECT_EQ(fitted.Color, c.expected) << c.name;
    EXPECT_EQ(fitted.Power, true) << c.name << ": the other fields still go out";
    EXPECT_EQ(fitted.Intensity, 0.5) << c.name;
  }
}

}  // namespace
}  // namespace quorbel::effectenforcer
