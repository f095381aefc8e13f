#include "platform/json_reading.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::platform {
namespace {

TEST(FindMember, PrefersExactNameThenIgnoresCase) {
  auto object = nlohmann::json::parse(R"({"Power": 1, "power": 2, "COLOR": 3})");
  ASSERT_NE(FindMember(object, "power"), nullptr);
  EXPECT_EQ(*FindMember(object, "power"), 2);
  EXPECT_EQ(*FindMember(object, "color"), 3);
  EXPECT_EQ(FindMember(object, "intensity"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "power"), nullptr);
}

TEST(ParseJson, RefusesBadInput) {
  EXPECT_TRUE(ParseJson(R"({"a": [1, "x"]})").has_value());
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(ParseJson("\"\xff\"").has_value());
  EXPECT_FALSE(ParseJson(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'))
                   .has_value());
  EXPECT_TRUE(ParseJson(R"(["[[[[", "\"]]"])").has_value());
}

}  // namespace
}  // namespace quorbel::platform
