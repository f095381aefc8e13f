#include "device/moved_hub.h"

#include <gtest/gtest.h>

namespace quorbel::device {
namespace {

TEST(MovedHub, TheHubsIDsAndTheirsAloneFollowIt) {
  EXPECT_EQ(MovedID("hue:10.0.0.2", "hue:10.0.0.2", "hue:10.0.0.9"), "hue:10.0.0.9");
  EXPECT_EQ(MovedID("hue:10.0.0.2:abc", "hue:10.0.0.2", "hue:10.0.0.9"), "hue:10.0.0.9:abc");
  EXPECT_EQ(MovedID("hue:10.0.0.20:abc", "hue:10.0.0.2", "hue:10.0.0.9"), "hue:10.0.0.20:abc");
  EXPECT_EQ(MovedID("nanoleaf:10.0.0.2:1", "hue:10.0.0.2", "hue:10.0.0.9"), "nanoleaf:10.0.0.2:1");
}

TEST(MovedHub, PatternsThatNameTheHubNameItsNewAddress) {
  struct Case {
    const char* pattern;
    const char* from;
    const char* to;
    const char* moved;
  };
  const Case cases[] = {
      {"hue:10.0.0.2:*", "hue:10.0.0.2", "hue:10.0.0.9", "hue:10.0.0.9:*"},
      {"hue:10.0.0.2", "hue:10.0.0.2", "hue:10.0.0.9", "hue:10.0.0.9"},
      {"hue:10.0.0.2:1{0,1}", "hue:10.0.0.2", "hue:10.0.0.9", "hue:10.0.0.9:1{0,1}"},
      {"{hue:10.0.0.2:a,nanoleaf:x:1,hue:10.0.0.2:b}", "hue:10.0.0.2", "hue:10.0.0.9",
       "{hue:10.0.0.9:a,nanoleaf:x:1,hue:10.0.0.9:b}"},
      // Another hub whose address only begins the same, aliases, wildcards: as they were.
      {"hue:10.0.0.20:*", "hue:10.0.0.2", "hue:10.0.0.9", "hue:10.0.0.20:*"},
      {"quorbel:room:Study", "hue:10.0.0.2", "hue:10.0.0.9", "quorbel:room:Study"},
      {"hue:10.0.0.*:x", "hue:10.0.0.2", "hue:10.0.0.9", "hue:10.0.0.*:x"},
      {"x:hue:10.0.0.2", "hue:10.0.0.2", "hue:10.0.0.9", "x:hue:10.0.0.2"},
      // An IPv6 hub, as a pattern names it with its brackets escaped, or as its own ID.
      {"hue:\\[fe80::1\\]:*", "hue:[fe80::1]", "hue:[fe80::2]", "hue:\\[fe80::2\\]:*"},
      {"\\{hue:10.0.0.2", "hue:10.0.0.2", "hue:10.0.0.9", "\\{hue:10.0.0.2"},
      {"tradfri:gw:5684:{65537,65538}", "tradfri:gw:5684", "tradfri:10.0.0.4:5684",
       "tradfri:10.0.0.4:5684:{65537,65538}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MovedPattern(c.pattern, c.from, c.to), c.moved) << c.pattern;
  }
}

}  // namespace
}  // namespace quorbel::device
