#include "device/pointer.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::device {
namespace {

using Aliases = std::vector<std::string>;

TEST(Pointer, AddAliasKeepsOneAliasPerExclusivePrefix) {
  struct Case {
    Aliases before;
    const char* alias;
    AliasChange change;
    Aliases after;
  };
  const Case cases[] = {
      {{}, "lamp", {}, {}},
      {{"quorbel:name:Lamp", "quorbel:room:Office"},
       "quorbel:name:Desk",
       {"quorbel:name:Desk", "quorbel:name:Lamp"},
       {"quorbel:name:Desk", "quorbel:room:Office"}},
      {{"quorbel:room:Office"},
       "quorbel:tag:x",
       {"quorbel:tag:x", {}},
       {"quorbel:room:Office", "quorbel:tag:x"}},
      {{"quorbel:tag:x"}, "quorbel:tag:x", {}, {"quorbel:tag:x"}},
      {{"quorbel:group:a", "quorbel:icon:bulb"},
       "quorbel:icon:lamp",
       {"quorbel:icon:lamp", "quorbel:icon:bulb"},
       {"quorbel:group:a", "quorbel:icon:lamp"}},
      // Only the first exclusive prefix of the list counts: no alias starts with two of them.
      {{"quorbel:room:"},
       "quorbel:room:Hall",
       {"quorbel:room:Hall", "quorbel:room:"},
       {"quorbel:room:Hall"}},
      {{"quorbel:z"}, "quorbel:", {"quorbel:", {}}, {"quorbel:", "quorbel:z"}},
  };
  for (const auto& c : cases) {
    Pointer pointer{"hue:b:1", c.before};
    EXPECT_EQ(pointer.AddAlias(c.alias), c.change) << c.alias;
    EXPECT_EQ(pointer.Aliases, c.after) << c.alias;
  }
}

TEST(Pointer, RemoveAliasNeverRemovesTheName) {
  struct Case {
    const char* alias;
    bool removed;
    Aliases after;
  };
  const Case cases[] = {
      {"quorbel:name:Lamp", false, {"quorbel:name:Lamp", "quorbel:room:Office"}},
      {"quorbel:room:Office", true, {"quorbel:name:Lamp"}},
      {"quorbel:room:Hall", false, {"quorbel:name:Lamp", "quorbel:room:Office"}},
  };
  for (const auto& c : cases) {
    Pointer pointer{"hue:b:1", {"quorbel:name:Lamp", "quorbel:room:Office"}};
    EXPECT_EQ(pointer.RemoveAlias(c.alias), c.removed) << c.alias;
    EXPECT_EQ(pointer.Aliases, c.after) << c.alias;
  }
}

class FunctionMatcher : public PointerMatcher {
 public:
  explicit FunctionMatcher(std::function<bool(std::string_view)> function)
      : match(std::move(function)) {}
  bool Match(std::string_view text) const override { return match(text); }

 private:
  std::function<bool(std::string_view)> match;
};

TEST(Pointer, MatchesIdOrAnyAliasAndSurvivesAFailingMatcher) {
  const Pointer pointer{"hue:b:1", {"quorbel:name:Lamp", "quorbel:room:Office"}};
  EXPECT_TRUE(pointer.Matches(FunctionMatcher([](std::string_view t) { return t == "hue:b:1"; })));
  EXPECT_TRUE(pointer.Matches(
      FunctionMatcher([](std::string_view t) { return t == "quorbel:room:Office"; })));
  EXPECT_FALSE(pointer.Matches(FunctionMatcher([](std::string_view) { return false; })));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(pointer.Matches(
      FunctionMatcher([](std::string_view) -> bool { throw std::runtime_error("glob broke"); })));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[PANIC] glob broke"), std::string::npos);

  // A failure on the ID is the answer for the whole pointer: no alias is tried after it.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pointer.Matches(FunctionMatcher([](std::string_view t) -> bool {
    if (t == "hue:b:1") throw std::runtime_error("glob broke");
    return true;
  })));
  auto logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

TEST(Pointer, NameAliasAndJson) {
  Pointer pointer{"hue:b:1", {"quorbel:icon:x", "quorbel:name:Lamp"}};
  EXPECT_EQ(pointer.NameAlias(), "quorbel:name:Lamp");
  EXPECT_EQ((Pointer{"x", {}}).NameAlias(), std::nullopt);

  auto json = ToJson(pointer);
  EXPECT_EQ(json, nlohmann::json::parse(
                      R"({"id": "hue:b:1", "aliases": ["quorbel:icon:x", "quorbel:name:Lamp"]})"));
  Pointer read;
  ASSERT_TRUE(FromJson(json, read));
  EXPECT_EQ(read, pointer);
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"aliases": [1]})"), read).has_value());
}

}  // namespace
}  // namespace quorbel::device
