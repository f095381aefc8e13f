#include "services/tradfri/bridge_id.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

#include <optional>
#include <set>
#include <string>

namespace quorbel::tradfri {
namespace {

TEST(GatewayAddress, TheIDCarriesThePortTheDefaultOneWhereNoneIsGiven) {
  for (const auto& [text, id] : {std::pair{"10.0.0.9", "tradfri:10.0.0.9:5684"},
                                 std::pair{"10.0.0.9:5684", "tradfri:10.0.0.9:5684"},
                                 std::pair{"gw.local:7000", "tradfri:gw.local:7000"},
                                 std::pair{"[fe80::1]", "tradfri:[fe80::1]:5684"}}) {
    auto address = ParseGatewayAddress(text);
    ASSERT_TRUE(address) << text << ": " << address.error().Text();
    EXPECT_EQ(address->id, id);
    EXPECT_TRUE(address->address.port);
  }
}

TEST(GatewayAddress, AnythingButAHostAndPortIsRefused) {
  for (const char* text : {"", "a/b", "10.0.0.9:", "10.0.0.9:99999", "gw local", "x@10.0.0.9"}) {
    auto address = ParseGatewayAddress(text);
    ASSERT_FALSE(address) << text;
    EXPECT_TRUE(address.error().Text().starts_with("invalid hub address"))
        << address.error().Text();
  }
}

// The web UI's Hubs screen is held to the same table, IDs included.
TEST(GatewayAddress, AcceptsWhatTheSharedTableAcceptsUnderTheSameID) {
  auto cases = testsupport::HubAddressCases("tradfri");
  ASSERT_TRUE(cases) << cases.error().Text();
  for (const auto& c : *cases) {
    auto address = ParseGatewayAddress(c.address);
    EXPECT_EQ(address ? std::optional(address->id) : std::nullopt, c.id) << c.address;
  }
}

TEST(GatewayAddress, LightIDsAppendTheNumber) {
  EXPECT_EQ(LightID("tradfri:10.0.0.9:5684", 65537), "tradfri:10.0.0.9:5684:65537");
}

TEST(GatewayAddress, ALightFindsItsGatewayByItsShortestKnownPrefix) {
  const std::set<std::string> known{"tradfri:10.0.0.9:5684", "tradfri:gw", "tradfri:gw:5684"};
  const auto find = [&](std::string_view id) {
    return FindGatewayID(id, [&](const std::string& prefix) { return known.contains(prefix); });
  };
  EXPECT_EQ(find("tradfri:10.0.0.9:5684:65537"), "tradfri:10.0.0.9:5684");
  EXPECT_EQ(find("tradfri:gw:5684:65537"), "tradfri:gw");
  EXPECT_EQ(find("tradfri:10.0.0.9:5684"), std::nullopt);  // a prefix short of the whole ID
  EXPECT_EQ(find("tradfri:10.0.0.8:5684:65537"), std::nullopt);
  EXPECT_EQ(find("tradfri"), std::nullopt);
  EXPECT_EQ(find(""), std::nullopt);
}

}  // namespace
}  // namespace quorbel::tradfri
