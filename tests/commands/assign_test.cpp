#include "commands/assign.h"

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/effects.h"
#include "effects/serializable.h"

namespace quorbel::commands {
namespace {

constexpr const char* kID = "5f0c6a1e-7d2b-4c3a-9e8f-0a1b2c3d4e5f";

Assign manualAssign() {
  auto effect = std::make_shared<effects::Manual>();
  effect->Intensity = 0.5;
  Assign assign;
  assign.Match = "quorbel:room:Hall";
  assign.Effect = effect;
  return assign;
}

TEST(Assign, DescriptionNamesTheIdOnlyWhenPresent) {
  Assign assign = manualAssign();
  auto effect = assign.Effect->EffectDescription();
  EXPECT_EQ(assign.CommandDescription(), fmt::format("Assign(quorbel:room:Hall, {})", effect));
  assign.ID = *platform::Uuid::Parse(kID);
  EXPECT_EQ(assign.CommandDescription(),
            fmt::format("Assign(quorbel:room:Hall, {}, id={})", effect, kID));
  EXPECT_EQ(Assign().CommandDescription(), "Assign(, <nil>)");
}

TEST(Assign, JsonCarriesTheEffectEnvelope) {
  Assign assign = manualAssign();
  auto written = ToJson(assign);
  EXPECT_EQ(written, (nlohmann::json{{"id", nullptr},
                                     {"match", "quorbel:room:Hall"},
                                     {"effect", effects::ToJson(assign.Effect)}}));

  assign.ID = *platform::Uuid::Parse(kID);
  assign.Origin = std::string(kOriginUI);
  Assign read;
  ASSERT_TRUE(FromJson(ToJson(assign), read).has_value());
  EXPECT_EQ(ToJson(read), ToJson(assign));
  EXPECT_EQ(read.Effect->EffectDescription(), assign.Effect->EffectDescription());
  EXPECT_EQ(read.Origin, "ui");

  struct Case {
    nlohmann::json input;
    const char* error;
  };
  const Case cases[] = {
      {{{"match", 1}}, "match: "},
      {{{"id", "x"}}, "id: "},
      {{{"match", "m"}, {"effect", {{"bogus", {}}}}}, "effect: "},
  };
  for (const auto& c : cases) {
    Assign bad;
    auto status = FromJson(c.input, bad);
    ASSERT_FALSE(status.has_value()) << c.input;
    EXPECT_TRUE(status.error().Text().starts_with(c.error)) << status.error().Text();
  }
}

}  // namespace
}  // namespace quorbel::commands
