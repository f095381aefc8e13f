#include "services/script/trigger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/alias_commands.h"
#include "events/hardware_events.h"
#include "events/trigger_events.h"
#include "services/resolver.h"

namespace quorbel::script {
namespace {

using nlohmann::json;

class TriggerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"hue:b:remote", "hue:b:other", "hue:b:sensor", "odd:[a]{b,c}*?\\!"}) {
      auto state = std::make_shared<events::HardwareState>();
      state->ID = id;
      resolver->HandleEvent(nullptr, state);
    }
  }

  bool fires(const Trigger& trigger, const quorbel::Event& event) {
    return trigger.Check(event, *resolver);
  }

  std::shared_ptr<services::Resolver> resolver = std::make_shared<services::Resolver>();
};

Trigger trigger(std::string kind, std::string deviceMatch, std::string parameter) {
  Trigger t;
  t.Event = std::move(kind);
  t.DeviceMatch = std::move(deviceMatch);
  t.Parameter = std::move(parameter);
  return t;
}

TEST_F(TriggerCheckTest, TimeFiresOnTheZeroPaddedMinuteOnly) {
  struct Case {
    std::string parameter;
    int hour, minute;
    bool fires;
  };
  const Case cases[] = {
      {"07:05", 7, 5, true}, {"07:05", 7, 6, false}, {"07:05", 17, 5, false}, {"7:05", 7, 5, false},
      {"07:5", 7, 5, false}, {"00:00", 0, 0, true},  {"23:59", 23, 59, true},
  };
  for (const auto& c : cases) {
    // DeviceMatch plays no part for the clock.
    EXPECT_EQ(fires(trigger("Time", "", c.parameter), events::Time(c.hour, c.minute)), c.fires)
        << c.parameter << " at " << c.hour << ":" << c.minute;
  }
}

TEST_F(TriggerCheckTest, ButtonFiresForItsNameOnMatchedDevices) {
  struct Case {
    std::string deviceMatch;
    std::string id;
    std::string name;
    bool fires;
  };
  const Case cases[] = {
      {"hue:b:remote", "hue:b:remote", "initial_press", true},
      {"hue:b:remote", "hue:b:remote", "long_press", false},
      {"hue:b:remote", "hue:b:other", "initial_press", false},
      {"hue:b:*", "hue:b:other", "initial_press", true},
      {"hue:b:*", "hue:b:unknown", "initial_press", false},  // not known to the resolver
      {"", "hue:b:remote", "initial_press", false},
      {"hue:b:[", "hue:b:remote", "initial_press", false},  // does not compile
      // Pattern characters in an ID are only text.
      {"odd:**", "odd:[a]{b,c}*?\\!", "initial_press", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fires(trigger("Button", c.deviceMatch, "initial_press"),
                    events::ButtonPressed(c.id, c.name)),
              c.fires)
        << c.deviceMatch << " " << c.id << " " << c.name;
  }
}

TEST_F(TriggerCheckTest, ButtonFollowsAliasesAtTheMomentOfTheCheck) {
  Trigger t = trigger("Button", "quorbel:room:Hall", "initial_press");
  events::ButtonPressed press("hue:b:remote", "initial_press");
  EXPECT_FALSE(fires(t, press));
  auto alias = std::make_shared<commands::AddAlias>();
  alias->Match = "hue:b:remote";
  alias->Alias = "quorbel:room:Hall";
  resolver->HandleCommand(nullptr, alias);
  EXPECT_TRUE(fires(t, press));
}

TEST_F(TriggerCheckTest, TemperatureThresholds) {
  struct Case {
    std::string kind;
    std::string threshold;
    double temperature;
    bool fires;
  };
  const Case cases[] = {
      {"TemperatureBelow", "18", 17.99, true},
      {"TemperatureBelow", "18", 18, false},
      {"TemperatureAbove", "18", 18, true},
      {"TemperatureAbove", "18", 17.99, false},
      {"TemperatureAbove", "21.5", 21.5, true},
      {"TemperatureAbove", "+21.5", 21.6, true},
      {"TemperatureBelow", "-3", -3.5, true},
      {"TemperatureBelow", "1e1", 9, true},
      {"TemperatureAbove", "warm", 30, false},
      {"TemperatureAbove", "", 30, false},
      {"TemperatureAbove", "18 ", 30, false},
      {"TemperatureAbove", "+-18", 30, false},
      {"TemperatureAbove", "1e400", 30, false},  // out of range
      // Too small for a double: rounds to zero.
      {"TemperatureAbove", "1e-400", 0, true},
      {"TemperatureBelow", "-1e-400", -0.5, true},
      {"Temperature", "18", 30, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fires(trigger(c.kind, "hue:b:sensor", c.threshold),
                    events::TemperatureChanged("hue:b:sensor", c.temperature)),
              c.fires)
        << c.kind << " " << c.threshold << " " << c.temperature;
  }
  EXPECT_FALSE(fires(trigger("TemperatureAbove", "hue:b:sensor", "18"),
                     events::TemperatureChanged("hue:b:other", 30)));
}

TEST_F(TriggerCheckTest, OtherPairingsNeverFire) {
  events::MotionSensed motion("hue:b:sensor", 1);
  for (const char* kind : {"Button", "Time", "TemperatureAbove", "Motion", "MotionSensed"}) {
    EXPECT_FALSE(fires(trigger(kind, "**", ""), motion)) << kind;
  }
  EXPECT_FALSE(fires(trigger("Button", "**", "initial_press"), events::Time(0, 0)));
  EXPECT_FALSE(
      fires(trigger("Time", "**", "00:00"), events::ButtonPressed("hue:b:remote", "00:00")));
}

TEST(TriggerJsonTest, WritesEveryKeyAndReadsItBack) {
  json text = json::parse(R"({
      "id":"0b9f5a7c-3c1e-4d2b-9a57-2f0d4c8e6b11","name":"Evening","event":"Time",
      "deviceMatch":"","parameter":"19:30","scriptTarget":"quorbel:room:Hall","scriptName":"dim",
      "scriptPre":[{"set":{"scope":"global","key":"k","value":"v"}}],"scriptPost":[]})");
  Trigger t;
  ASSERT_TRUE(FromJson(text, t));
  EXPECT_EQ(t.ID.String(), "0b9f5a7c-3c1e-4d2b-9a57-2f0d4c8e6b11");
  EXPECT_EQ(t.ScriptTarget, "quorbel:room:Hall");
  EXPECT_EQ(ToJson(t), text);

  Trigger missing;
  ASSERT_TRUE(FromJson(json::parse(R"({"NAME":"x"})"), missing));
  json written = ToJson(missing);
  EXPECT_EQ(written.size(), 9u);
  EXPECT_EQ(written["scriptPre"], nullptr) << "absent, unlike the empty scriptPost above";
  EXPECT_EQ(written["name"], "x");
}

TEST(TriggerJsonTest, RejectsBadMembers) {
  for (const char* text : {R"({"id":"not-a-uuid"})", R"({"parameter":7})",
                           R"({"scriptPre":[{"set":[]}]})", R"("trigger")"}) {
    Trigger t;
    EXPECT_FALSE(FromJson(json::parse(text), t)) << text;
  }
}

}  // namespace
}  // namespace quorbel::script
