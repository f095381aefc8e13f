#include "platform/httpserver/router.h"

#include <string>

#include <gtest/gtest.h>

namespace quorbel::platform::httpserver {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string_view input;
    std::optional<std::string> decoded;
  } cases[] = {
      {"plain", "plain"},     {"%23ff0000", "#ff0000"},
      {"a%2Fb%2fc", "a/b/c"}, {"%e2%82%AC", "\xe2\x82\xac"},
      {"+stays", "+stays"},   {"%", std::nullopt},
      {"%4", std::nullopt},   {"ab%4", std::nullopt},
      {"%zz", std::nullopt},  {"%00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.input), c.decoded) << c.input;
}

TEST(QueryValue, FindsTheFirstParameterAndDecodesItAsFormsDo) {
  struct Case {
    std::string_view query, name;
    std::optional<std::string> value;
  } cases[] = {
      {"match=hue%3A*&limit=5", "match", "hue:*"},
      {"match=hue%3A*&limit=5", "limit", "5"},
      {"limit=1&limit=2", "limit", "1"},
      {"match=quorbel%3Aroom%3ALiving+room", "match", "quorbel:room:Living room"},
      {"match=a%2Bb", "match", "a+b"},
      {"match", "match", ""},
      {"match=", "match", ""},
      {"", "match", std::nullopt},
      {"matches=x&xmatch=y", "match", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = QueryValue(c.query, c.name);
    ASSERT_TRUE(value) << c.query;
    EXPECT_EQ(*value, c.value) << c.query;
  }
  auto broken = QueryValue("match=%zz", "match");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "invalid query parameter \"match\"");
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.Add("GET", "/state", named("state"));
    router.Add("GET", "/color/:value", named("color"));
    router.Add("POST", "/command", named("command"));
    router.Add("GET", "/*", named("static"));
  }

  static Handler named(std::string name) {
    return [name](const Request&) { return TextResponse(200, name); };
  }

  // The name of the route that answers, "" for none.
  std::string answer(std::string_view method, std::string_view path) {
    auto match = router.Find(method, path);
    return match.handler ? (*match.handler)(Request{}).body : "";
  }

  Router router;
};

TEST_F(RouterTest, PicksTheFirstFittingRoute) {
  struct Case {
    std::string_view method, path, route;
  } cases[] = {
      {"GET", "/state", "state"},          {"HEAD", "/state", "state"},
      {"GET", "/state/", "static"},        {"GET", "/color/k:2700", "color"},
      {"GET", "/color/", "color"},         {"GET", "/color/a/b", "static"},
      {"POST", "/command", "command"},     {"GET", "/", "static"},
      {"GET", "/assets/app.js", "static"}, {"POST", "/state", ""},
      {"DELETE", "/command", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(c.method, c.path), c.route) << c.method << " " << c.path;
}

TEST_F(RouterTest, DecodesParametersPerSegmentAndKeepsTheRestRaw) {
  auto color = router.Find("GET", "/color/%23ff%2F00");
  ASSERT_NE(color.handler, nullptr);
  EXPECT_EQ(color.params.at("value"), "#ff/00");

  auto broken = router.Find("GET", "/color/%zz");
  ASSERT_NE(broken.handler, nullptr);
  EXPECT_EQ((*broken.handler)(Request{}).body, "static");
  EXPECT_EQ(broken.params.at("*"), "color/%zz");
}

TEST_F(RouterTest, TellsAKnownPathWithAnotherMethod) {
  EXPECT_TRUE(router.Find("POST", "/state").pathKnown);
  EXPECT_TRUE(router.Find("PUT", "/anything").pathKnown);
  Router empty;
  EXPECT_FALSE(empty.Find("GET", "/state").pathKnown);
}

}  // namespace
}  // namespace quorbel::platform::httpserver
