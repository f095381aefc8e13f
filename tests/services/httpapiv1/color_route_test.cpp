#include "services/httpapiv1/color_route.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/color/color.h"

namespace quorbel::httpapiv1 {
namespace {

TEST(ColorAnswer, GivesEveryFormAndKelvinOnlyWhenGiven) {
  auto kelvin = ColorAnswer("k:2700");
  ASSERT_EQ(kelvin.status, 200);
  auto json = nlohmann::json::parse(kelvin.body);
  EXPECT_EQ(json["k"], 2700);
  for (const char* key : {"rgb", "hs", "xy"}) EXPECT_TRUE(json.contains(key)) << key;

  auto hs = nlohmann::json::parse(ColorAnswer("hs:120,1").body);
  EXPECT_FALSE(hs.contains("k"));
  EXPECT_EQ(hs["hs"]["hue"], 120);
  auto rgb = color::Parse("hs:120,1")->ToRGB();
  EXPECT_EQ(hs["rgb"], color::ToJson(*rgb->RGB));
}

TEST(ColorAnswer, AnswersTheParserMessageForBadText) {
  for (const char* text : {"nonsense", "hs:abc"}) {
    auto parsed = color::Parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    auto response = ColorAnswer(text);
    EXPECT_EQ(response.status, 400) << text;
    EXPECT_EQ(response.body, parsed.error().Text()) << text;
    EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace quorbel::httpapiv1
