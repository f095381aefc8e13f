#include "commands/alias_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsontools/round_trip.h"

namespace quorbel::commands {
namespace {

TEST(AliasCommands, DescriptionsAndJson) {
  EXPECT_EQ(AddAlias("hue:b:*", "quorbel:room:Hall").CommandDescription(),
            "AddAlias(hue:b:*, quorbel:room:Hall)");
  EXPECT_EQ(RemoveAlias("hue:b:1", "quorbel:tag:x").CommandDescription(),
            "RemoveAlias(hue:b:1, quorbel:tag:x)");
  jsontest::ExpectJsonRoundTrip(AddAlias("m", "a"), R"({"match": "m", "alias": "a"})");
  jsontest::ExpectJsonRoundTrip(RemoveAlias("m", "a"), R"({"match": "m", "alias": "a"})");
  AddAlias read;
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"alias": ["a"]})"), read).has_value());
}

}  // namespace
}  // namespace quorbel::commands
