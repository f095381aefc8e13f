#include "device/state.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::device {
namespace {

color::Color kelvin(std::int64_t k) {
  color::Color c;
  c.SetK(k);
  return c;
}

TEST(State, StringShowsPresentFieldsInOrder) {
  struct Case {
    State state;
    const char* text;
  };
  const Case cases[] = {
      {State{}, "()"},
      {State{true, std::nullopt, 0.5, std::nullopt}, "(on, 50.0%)"},
      {State{false, 21.5, 0.125, kelvin(2700)}, "(off, 21.500000°C, 12.5%, k:2700)"},
      {State{std::nullopt, -3.0, std::nullopt, std::nullopt}, "(-3.000000°C)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.state.String(), c.text);
  EXPECT_TRUE(State{}.Empty());
  EXPECT_FALSE((State{false, std::nullopt, std::nullopt, std::nullopt}).Empty());
}

TEST(State, InterpolatePowerSwitchesAtTheEdgesOfTheTransition) {
  struct Case {
    std::optional<bool> from, to;
    double factor;
    std::optional<bool> power;
  };
  const Case cases[] = {
      {true, false, 0.94, true},        {true, false, 0.95, false},
      {false, true, 0.05, false},       {false, true, 0.0500001, true},
      {true, true, 0.5, true},          {std::nullopt, false, 0.1, false},
      {true, std::nullopt, 0.99, true}, {std::nullopt, std::nullopt, 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    State from{c.from, std::nullopt, std::nullopt, std::nullopt};
    State to{c.to, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(from.Interpolate(to, c.factor).Power, c.power) << c.factor;
  }
}

TEST(State, InterpolateBlendsNumbersAndKeepsOneSidedFields) {
  State from{std::nullopt, 10.0, 0.2, kelvin(2000)};
  State to{std::nullopt, 20.0, std::nullopt, kelvin(3000)};
  for (double factor : {0.0, 0.25, 1.0}) {
    State mid = from.Interpolate(to, factor);
    EXPECT_DOUBLE_EQ(*mid.Temperature, 10 + 10 * factor);
    EXPECT_EQ(mid.Intensity, 0.2);
    EXPECT_EQ(mid.Color, from.Color->Interpolate(*to.Color, factor));
  }
  EXPECT_EQ(State{}.Interpolate(to, 0.5).Color, to.Color);
  EXPECT_EQ(to.Interpolate(State{}, 0.5), to);
}

TEST(State, JsonWritesEveryKeyAndReadsIgnoringCase) {
  State state{true, std::nullopt, 0.5, kelvin(2700)};
  EXPECT_EQ(ToJson(state),
            nlohmann::json::parse(
                R"({"power": true, "temperature": null, "intensity": 0.5, "color": "k:2700"})"));
  EXPECT_EQ(ToJson(State{}),
            nlohmann::json::parse(
                R"({"power": null, "temperature": null, "intensity": null, "color": null})"));

  State read;
  ASSERT_TRUE(FromJson(
      nlohmann::json::parse(R"({"Power": true, "INTENSITY": 0.5, "color": "k:2700", "x": 1})"),
      read));
  EXPECT_EQ(read, state);
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"color": null, "power": null})"), read));
  EXPECT_EQ(read, (State{std::nullopt, std::nullopt, 0.5, std::nullopt}));

  for (const char* bad :
       {R"({"power": "on"})", R"({"color": 2700})", R"({"color": "bogus:1"})", R"("on")"}) {
    EXPECT_FALSE(FromJson(nlohmann::json::parse(bad), read).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorbel::device
