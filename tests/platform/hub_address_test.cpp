#include "platform/hub_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorbel::platform {
namespace {

struct Accepted {
  std::string text;
  PortRule rule;
  std::string authority;
  std::optional<std::uint16_t> port;
  bool ipLiteral;
};

class HubAddressAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(HubAddressAccepted, GivesTheURLAuthority) {
  const Accepted& c = GetParam();
  auto address = ParseHubAddress(c.text, c.rule);
  ASSERT_TRUE(address) << address.error().Text();
  EXPECT_EQ(address->Authority(), c.authority);
  EXPECT_EQ(address->port, c.port);
  EXPECT_EQ(address->IsIPLiteral(), c.ipLiteral);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubAddressAccepted,
    testing::Values(Accepted{"10.0.0.20", PortRule::Allowed, "10.0.0.20", std::nullopt, true},
                    Accepted{"10.0.0.20:8443", PortRule::Allowed, "10.0.0.20:8443", 8443, true},
                    Accepted{"bridge.local", PortRule::Refused, "bridge.local", std::nullopt,
                             false},
                    Accepted{"Hue-Bridge.", PortRule::Refused, "Hue-Bridge.", std::nullopt, false},
                    Accepted{"[fe80::1]", PortRule::Allowed, "[fe80::1]", std::nullopt, true},
                    Accepted{"[::1]:5684", PortRule::Allowed, "[::1]:5684", 5684, true},
                    // Where no port may follow, a bare IPv6 literal is unambiguous.
                    Accepted{"fe80::1", PortRule::Refused, "[fe80::1]", std::nullopt, true}));

struct Refused {
  std::string text;
  PortRule rule;
};

class HubAddressRefused : public testing::TestWithParam<Refused> {};

TEST_P(HubAddressRefused, NamesTheAddress) {
  auto address = ParseHubAddress(GetParam().text, GetParam().rule);
  ASSERT_FALSE(address);
  EXPECT_TRUE(address.error().Text().starts_with("invalid hub address \""))
      << address.error().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubAddressRefused,
    testing::Values(
        Refused{"", PortRule::Allowed}, Refused{"a/b", PortRule::Allowed},
        Refused{"host?x", PortRule::Allowed}, Refused{"host#x", PortRule::Allowed},
        Refused{"user@host", PortRule::Allowed}, Refused{"two words", PortRule::Allowed},
        Refused{"host\n", PortRule::Allowed}, Refused{"host\r\nX: y", PortRule::Allowed},
        Refused{"-host", PortRule::Allowed}, Refused{"a..b", PortRule::Allowed},
        Refused{"10.0.0.256", PortRule::Allowed}, Refused{"10.0.0.1:0", PortRule::Allowed},
        Refused{"10.0.0.1:65536", PortRule::Allowed}, Refused{"10.0.0.1:", PortRule::Allowed},
        Refused{"10.0.0.1:80", PortRule::Refused}, Refused{"fe80::1", PortRule::Allowed},
        Refused{"[fe80::1", PortRule::Allowed}, Refused{"[nothex]", PortRule::Allowed},
        Refused{"[::1]x", PortRule::Allowed}, Refused{"[::1]:80", PortRule::Refused}));

TEST(HubAddressTest, ControlCharactersAreEscapedInTheError) {
  auto address = ParseHubAddress("a\nb", PortRule::Allowed);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().Text().find('\n'), std::string::npos);
  EXPECT_NE(address.error().Text().find("a\\x0ab"), std::string::npos);
}

}  // namespace
}  // namespace quorbel::platform
