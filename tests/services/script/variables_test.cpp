#include "services/script/variables.h"

#include <utility>

#include <gtest/gtest.h>

#include "events/sun_events.h"
#include "services/script/condition.h"

namespace quorbel::script {
namespace {

SetVariable globalVariable(std::string key, std::string value) {
  SetVariable change;
  change.Key = std::move(key);
  change.Value = std::move(value);
  return change;
}

SetVariable matchVariable(std::string match, std::string key, std::string value) {
  SetVariable change = globalVariable(std::move(key), std::move(value));
  change.Match = std::move(match);
  return change;
}

SetVariable devicesVariable(std::vector<std::string> ids, std::string key, std::string value) {
  SetVariable change = globalVariable(std::move(key), std::move(value));
  change.Devices = std::move(ids);
  return change;
}

TEST(SetVariableTest, ScopeKeyAndDescription) {
  struct Case {
    SetVariable change;
    std::string scopeKey;
    std::string description;
  };
  SetVariable both = matchVariable("quorbel:room:Hall", "k", "v");
  both.Devices = std::vector<std::string>{"hue:b:1"};
  const Case cases[] = {
      {globalVariable("mode", "night"), "global", "script.SetVariable(global, mode, night)"},
      {matchVariable("quorbel:room:Hall", "k", "v"), "match:quorbel:room:Hall",
       "script.SetVariable(tag(quorbel:room:Hall), k, v)"},
      {both, "match:quorbel:room:Hall", "script.SetVariable(tag(quorbel:room:Hall), k, v)"},
      {devicesVariable({"hue:b:1", "hue:b:2"}, "k", ""), "devices:hue:b:1;hue:b:2",
       "script.SetVariable(devices(hue:b:1, hue:b:2), k, )"},
      {devicesVariable({}, "k", "v"), "devices:", "script.SetVariable(devices(), k, v)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.change.ScopeKey(), c.scopeKey);
    EXPECT_EQ(c.change.CommandDescription(), c.description);
    // The scope key reads back as the same scope.
    SetVariable read = matchVariable("other", "k", "v");
    ASSERT_TRUE(read.SetScopeKey(c.scopeKey)) << c.scopeKey;
    EXPECT_EQ(read.ScopeKey(), c.scopeKey);
  }
  SetVariable kept = matchVariable("quorbel:room:Hall", "k", "v");
  for (const char* unknown : {"", "Global", "match", "devices", "room:x"}) {
    EXPECT_FALSE(kept.SetScopeKey(unknown)) << unknown;
    EXPECT_EQ(kept.ScopeKey(), "match:quorbel:room:Hall") << "unchanged";
  }
  SetVariable two;
  ASSERT_TRUE(two.SetScopeKey("devices:hue:b:1;hue:b:2"));
  EXPECT_EQ(two.Devices, (std::vector<std::string>{"hue:b:1", "hue:b:2"}));
}

TEST(VariableSetTest, ReadsEachScope) {
  VariableSet vars = VariableSet()
                         .With(globalVariable("k", "g"))
                         .With(matchVariable("quorbel:room:Hall", "k", "m"))
                         .With(devicesVariable({"a", "b"}, "k", "ab"));
  EXPECT_EQ(vars.Global("k"), "g");
  EXPECT_EQ(vars.Match("quorbel:room:Hall", "k"), "m");
  const std::vector<std::string> inOrder{"a", "b"}, reversed{"b", "a"};
  EXPECT_EQ(vars.Devices(inOrder, "k"), "ab");
  EXPECT_EQ(vars.Devices(reversed, "k"), "");
  EXPECT_EQ(vars.Global("missing"), "");
  EXPECT_EQ(vars.Match("quorbel:room:Other", "k"), "");
}

TEST(VariableSetTest, WithLeavesTheOriginalIntact) {
  VariableSet before = VariableSet().With(matchVariable("p", "first", "1"));
  VariableSet after = before.With(matchVariable("p", "second", "2"));
  EXPECT_EQ(after.Match("p", "first"), "1");
  EXPECT_EQ(after.Match("p", "second"), "2");
  EXPECT_EQ(before.Match("p", "second"), "");

  VariableSet removed = after.With(matchVariable("p", "first", ""));
  EXPECT_EQ(removed.Match("p", "first"), "");
  EXPECT_EQ(removed.Match("p", "second"), "2");
  EXPECT_EQ(after.Match("p", "first"), "1");
}

TEST(VariableSetTest, DeletingAMissingVariableLeavesAnEmptyScope) {
  VariableSet vars = VariableSet().With(globalVariable("never", ""));
  ASSERT_EQ(vars.Scopes().count("global"), 1u);
  EXPECT_TRUE(vars.Scopes().at("global")->empty());
}

TEST(VariablesTest, AppliesSetVariableAndIgnoresOtherCommands) {
  struct Other final : Command {
    std::string CommandDescription() const override { return "Other()"; }
  };
  auto variables = NewVariables();
  EXPECT_TRUE(variables->Active());
  variables->HandleCommand(nullptr, std::make_shared<SetVariable>(globalVariable("a", "1")));
  variables->HandleCommand(nullptr, std::make_shared<Other>());
  VariableSet held = variables->Get();
  variables->HandleCommand(nullptr, std::make_shared<SetVariable>(globalVariable("a", "2")));
  EXPECT_EQ(held.Global("a"), "1");
  EXPECT_EQ(variables->Get().Global("a"), "2");
}

// Conditions compare whole numbers, so the sun's elevation is kept in whole degrees, and a
// condition can ask whether the sun is up.
TEST(VariablesTest, TheSunsPositionKeepsItsElevationInWholeDegrees) {
  auto variables = NewVariables();
  auto position = std::make_shared<events::SunPosition>();
  for (const auto& [elevation, text] : {std::pair{12.5, "13"}, {-0.4, "0"}, {-6.6, "-7"}}) {
    position->Elevation = elevation;
    variables->HandleEvent(nullptr, position);
    EXPECT_EQ(variables->Get().Global("sun.elevation"), text) << elevation;
  }
  Condition up{.Scope = "global", .Key = "sun.elevation", .Op = "gt", .Value = "0"};
  EXPECT_FALSE(up.Check(variables->Get(), "", {}));
  position->Elevation = 30;
  variables->HandleEvent(nullptr, position);
  EXPECT_TRUE(up.Check(variables->Get(), "", {}));
}

}  // namespace
}  // namespace quorbel::script
