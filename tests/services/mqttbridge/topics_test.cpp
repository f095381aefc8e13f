#include "services/mqttbridge/topics.h"

#include <gtest/gtest.h>

namespace quorbel::mqttbridge {
namespace {

TEST(TopicLevels, EscapeWhatMqttGivesAMeaningAndReadBackOnlyWhatTheyWrote) {
  for (const char* text : {"hue:10.0.0.2:0b21-d811", "tradfri:10.0.0.4:5684:65537", "a/b+c#d%e",
                           "Living room", "\x01tab\there\x7f", "Küche"}) {
    const std::string level = EscapeLevel(text);
    EXPECT_EQ(level.find_first_of("/+#"), std::string::npos) << level;
    EXPECT_EQ(UnescapeLevel(level), std::optional<std::string>(text)) << level;
  }
  EXPECT_EQ(EscapeLevel("a/b"), "a%2Fb");
  for (const char* bad : {"a/b", "a+b", "a#", "%", "%2", "%zz", "\x01"}) {
    EXPECT_FALSE(UnescapeLevel(bad)) << bad;
  }
}

TEST(TopicLevels, ObjectIDsKeepToTheirCharactersAndStayApart) {
  const std::string a = ObjectID("hue:10.0.0.2:abc");
  const std::string b = ObjectID("hue_3a10.0.0.2:abc");
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b, ObjectID("Küche/1")}) {
    EXPECT_EQ(
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos)
        << id;
  }
}

TEST(Topics, ReadTheRequestsUnderTheirPrefixOnly) {
  const Topics topics("home/quorbel4");
  EXPECT_EQ(topics.DeviceState("hue:b:1"), "home/quorbel4/device/hue:b:1/state");
  EXPECT_EQ(topics.Discovery("light", "x"), "homeassistant/light/home_2fquorbel4/x/config");
  struct Case {
    const char* topic;
    std::optional<Request::Kind> kind;
    const char* name;
  } cases[] = {
      {"home/quorbel4/device/hue:b:1/set", Request::Kind::DeviceSet, "hue:b:1"},
      {"home/quorbel4/device/a%2Fb/set", Request::Kind::DeviceSet, "a/b"},
      {"home/quorbel4/room/Living room/set", Request::Kind::RoomSet, "Living room"},
      {"home/quorbel4/group/Lamps/set", Request::Kind::GroupSet, "Lamps"},
      {"home/quorbel4/script/Evening/run", Request::Kind::ScriptRun, "Evening"},
      {"home/quorbel4/device/hue:b:1/state", std::nullopt, ""},
      {"home/quorbel4/device/a/b/set", std::nullopt, ""},
      {"home/quorbel4/device//set", std::nullopt, ""},
      {"home/quorbel4/device/%zz/set", std::nullopt, ""},
      {"home/quorbel4x/device/a/set", std::nullopt, ""},
      {"other/device/a/set", std::nullopt, ""},
      {"home/quorbel4/script/Evening/set", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto request = topics.Parse(c.topic);
    ASSERT_EQ(request.has_value(), c.kind.has_value()) << c.topic;
    if (!request) continue;
    EXPECT_EQ(request->kind, *c.kind) << c.topic;
    EXPECT_EQ(request->name, c.name) << c.topic;
  }
}

TEST(Topics, APrefixHasNoWildcardsOrEmptyLevels) {
  for (const char* good : {"quorbel4", "home/lights"}) EXPECT_FALSE(PrefixProblem(good)) << good;
  for (const char* bad : {"", "/quorbel4", "quorbel4/", "a//b", "a/+", "#", "a\nb"}) {
    EXPECT_TRUE(PrefixProblem(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorbel::mqttbridge
