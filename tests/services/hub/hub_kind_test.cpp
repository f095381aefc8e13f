#include "services/hub/hub_kind.h"

#include <gtest/gtest.h>

namespace quorbel::hub {
namespace {

constexpr HubKind kNamed{"named", platform::PortRule::Allowed, HostRule::NameOrLiteral,
                         IDRule::AsGiven, 443};
constexpr HubKind kLiteral{"literal", platform::PortRule::Refused, HostRule::LiteralOnly,
                           IDRule::AsGiven, 16021};
constexpr HubKind kPorted{"ported", platform::PortRule::Allowed, HostRule::NameOrLiteral,
                          IDRule::WithDefaultPort, 5684};

TEST(HubKind, EachKindTakesTheAddressesOfItsRuleAndNamesItsHubsByIt) {
  struct Case {
    const HubKind& kind;
    const char* address;
    const char* id;  // empty: refused
    const char* error;
  };
  const Case cases[] = {
      {kNamed, "10.0.0.2", "named:10.0.0.2", ""},
      {kNamed, "Bridge.local:8443", "named:Bridge.local:8443", ""},
      {kNamed, "[fe80::1]", "named:[fe80::1]", ""},
      {kNamed, "a/b", "", "invalid hub address \"a/b\": not a host name or IP address"},
      {kLiteral, "10.0.0.3", "literal:10.0.0.3", ""},
      {kLiteral, "fe80::1", "literal:fe80::1", ""},
      {kLiteral, "shapes.local", "", "invalid hub address \"shapes.local\": not an IP address"},
      {kLiteral, "10.0.0.3:80", "", "invalid hub address \"10.0.0.3:80\": no port may be given"},
      {kPorted, "gw.local", "ported:gw.local:5684", ""},
      {kPorted, "10.0.0.4:7000", "ported:10.0.0.4:7000", ""},
      {kPorted, "[fe80::1]", "ported:[fe80::1]:5684", ""},
      {kPorted, "", "", "invalid hub address \"\": empty"},
  };
  for (const Case& c : cases) {
    const auto hub = ParseHub(c.kind, c.address);
    if (*c.id == '\0') {
      ASSERT_FALSE(hub) << c.address;
      EXPECT_EQ(hub.error().Text(), c.error);
    } else {
      ASSERT_TRUE(hub) << c.address << ": " << hub.error().Text();
      EXPECT_EQ(hub->id, c.id);
    }
  }
}

TEST(HubKind, ADeviceBelongsToTheHubWhoseIDItContinuesWithAColon) {
  EXPECT_TRUE(BelongsTo("ported:gw:5684:65537", "ported:gw:5684"));
  EXPECT_TRUE(BelongsTo("ported:gw:5684", "ported:gw:5684"));
  EXPECT_FALSE(BelongsTo("ported:gw:56840:1", "ported:gw:5684"));
  EXPECT_FALSE(BelongsTo("ported:gw", "ported:gw:5684"));
  EXPECT_EQ(AddressIn(kNamed, "named:10.0.0.2:dev"), "10.0.0.2:dev");
  EXPECT_EQ(AddressIn(kNamed, "named:"), "");
  EXPECT_EQ(AddressIn(kNamed, "namedx:10.0.0.2"), std::nullopt);
  EXPECT_EQ(AddressIn(kNamed, "named"), std::nullopt);
}

}  // namespace
}  // namespace quorbel::hub
