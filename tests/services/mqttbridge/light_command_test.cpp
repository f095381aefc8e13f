#include "services/mqttbridge/light_command.h"

#include <gtest/gtest.h>

namespace quorbel::mqttbridge {
namespace {

TEST(LightCommand, ReadsHomeAssistantsJsonLightSchemaAsAManualState) {
  struct Case {
    const char* payload;
    std::optional<bool> power;
    std::optional<double> intensity;
    std::string color;  // the colour's text form; empty for none
  } cases[] = {
      {R"({"state":"ON","brightness":77,"color_temp_kelvin":2700})", true, 77 / 255.0, "k:2700"},
      {R"({"state":"ON","color_temp":2700})", true, std::nullopt, "k:2700"},
      {R"({"state":"ON","color_temp":370})", true, std::nullopt, "k:2703"},
      {R"({"state":"ON","color":{"x":0.3,"y":0.4},"transition":2})", true, std::nullopt,
       "xy:0.3000,0.4000"},
      {R"({"state":"ON","color":{"h":120,"s":50}})", true, std::nullopt, "hs:120.00,0.500"},
      {R"({"color":{"r":255,"g":0,"b":0}})", true, std::nullopt, "rgb:1.000,0.000,0.000"},
      {R"({"brightness":255})", true, 1.0, ""},
      {R"({"state":"OFF","brightness":10})", false, std::nullopt, ""},
      {R"({"state":"ON","effect":"colorloop"})", true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto manual = ReadLightCommand(c.payload);
    ASSERT_TRUE(manual) << c.payload << ": " << manual.error().Text();
    EXPECT_EQ(manual->Power, c.power) << c.payload;
    EXPECT_EQ(manual->Intensity, c.intensity) << c.payload;
    EXPECT_EQ(manual->Color ? manual->Color->String() : "", c.color) << c.payload;
  }
}

TEST(LightCommand, RefusesWhatItCannotReadSayingWhy) {
  struct Case {
    std::string payload;
    const char* error;
  } cases[] = {
      {"", ""},
      {"[1]", "the command must be a JSON object"},
      {R"({"state":"TOGGLE"})", "state must be \"ON\" or \"OFF\""},
      {R"({"state":"ON","brightness":256})", "brightness must be a number from 0 to 255"},
      {R"({"state":"ON","brightness":"77"})", "brightness must be a number from 0 to 255"},
      {R"({"state":"ON","color_temp_kelvin":500})",
       "color_temp_kelvin must be a number of Kelvin from 1000 to 12000"},
      {R"({"state":"ON","color":{"x":2,"y":0.3}})", "color: x must be a number from 0 to 1"},
      {R"({"state":"ON","color":{"x":0.3}})", "color must hold x and y, h and s, or r, g and b"},
      {R"({"state":"ON","transition":-1})",
       "transition must be a number of seconds from 0 to 3600"},
      {R"({"effect":"colorloop"})", "the command asks for nothing: no state, brightness or colour"},
      {std::string(kMaxCommandBytes + 1, ' '), "the command is too long"},
  };
  for (const Case& c : cases) {
    auto manual = ReadLightCommand(c.payload);
    ASSERT_FALSE(manual) << c.payload.substr(0, 60);
    if (*c.error != '\0') {
      EXPECT_EQ(manual.error().Text(), c.error) << c.payload.substr(0, 60);
    }
  }
}

TEST(LightCommand, ALiteralPatternNamesOnlyItsText) {
  EXPECT_EQ(LiteralPattern("hue:b:1"), "hue:b:1");
  EXPECT_EQ(LiteralPattern("quorbel:room:Kids {a,b} *"), "quorbel:room:Kids \\{a\\,b\\} \\*");
}

}  // namespace
}  // namespace quorbel::mqttbridge
