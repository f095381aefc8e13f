#include "sim/nanoleaf/controller_model.h"

#include <gtest/gtest.h>

namespace quorbel::sim::nanoleaf {
namespace {

constexpr std::string_view kExternalControl =
    R"({ "write": { "command": "display", "animType": "extControl", "extControlVersion": "v2" }})";

std::unique_ptr<ControllerModel> model() {
  auto created = ControllerModel::New(DefaultOverview());
  EXPECT_TRUE(created) << created.error().Text();
  return std::move(*created);
}

TEST(ControllerModel, IssuesTokensOnlyInPairingModeAndAnswersOnlyThem) {
  auto controller = model();
  EXPECT_EQ(controller->IssueToken().status, 403);
  controller->SetPairingMode(true);
  const Answer issued = controller->IssueToken();
  ASSERT_EQ(issued.status, 200);
  const std::string token = nlohmann::json::parse(issued.body).at("auth_token");
  EXPECT_EQ(controller->Overview(token).status, 200);
  EXPECT_EQ(controller->Overview("other").status, 401);
  EXPECT_EQ(controller->WriteEffects("other", kExternalControl).status, 401);
  EXPECT_EQ(nlohmann::json::parse(controller->DeviceInfo().body).at("modelNumber"), "NL42");
}

TEST(ControllerModel, StreamsOnlyInExternalControlUnderEitherName) {
  for (const char* name : {"*Dynamic*", "*ExtControl*"}) {
    auto controller = model();
    controller->AddToken("t");
    controller->SetExternalControlName(name);
    const std::vector<std::uint8_t> datagram{0, 1, 0xc1, 0xe0, 10, 20, 30, 255, 0, 3};
    ASSERT_TRUE(controller->ApplyDatagram(datagram));
    EXPECT_TRUE(controller->Panels().empty()) << "shown before external control";

    EXPECT_EQ(controller->WriteEffects("t", R"({"write": {"animType": "static"}})").status, 400);
    EXPECT_EQ(controller->WriteEffects("t", kExternalControl).status, 204);
    EXPECT_TRUE(controller->InExternalControl());
    const auto overview = nlohmann::json::parse(controller->Overview("t").body);
    EXPECT_EQ(overview["effects"]["select"], name);
    EXPECT_EQ(overview["state"]["colorMode"], "effect");

    ASSERT_TRUE(controller->ApplyDatagram(datagram));
    const auto panels = controller->Panels();
    ASSERT_EQ(panels.count(0xc1e0), 1u);
    EXPECT_EQ(panels.at(0xc1e0).rgbw, (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
    EXPECT_EQ(panels.at(0xc1e0).transition, 3);

    controller->SelectEffect("Forest");
    EXPECT_FALSE(controller->InExternalControl());
    EXPECT_TRUE(controller->Panels().empty());
  }
}

TEST(ControllerModel, RefusesDatagramsWhoseLengthDoesNotMatchTheirCount) {
  auto controller = model();
  for (const std::vector<std::uint8_t>& datagram :
       {std::vector<std::uint8_t>{0}, {0, 2, 0, 1, 1, 2, 3, 255, 0, 0}, {0, 0, 1}}) {
    EXPECT_FALSE(controller->ApplyDatagram(datagram));
  }
}

TEST(ControllerModel, AddedPanelsJoinTheLayoutAndSubscriptionsNameTheirPort) {
  auto controller = model();
  controller->AddToken("t");
  EXPECT_EQ(controller->Layout().size(), 7u) << "the controller's own entry is no panel";
  controller->AddPanel({0x0abc, 10, 20, 0, 7});
  EXPECT_EQ(controller->Layout().back().id, 0x0abc);
  const auto overview = nlohmann::json::parse(controller->Overview("t").body);
  EXPECT_EQ(overview["panelLayout"]["layout"]["numPanels"], 9);

  EXPECT_EQ(controller->Subscribe("t", "4", std::nullopt).status, 400);
  EXPECT_EQ(controller->Subscribe("t", "4", "x").status, 400);
  EXPECT_EQ(controller->Subscribe("u", "4", "4000").status, 401);
  EXPECT_EQ(controller->Subscribe("t", "4", "4000").status, 200);
  EXPECT_EQ(controller->TouchPort(), 4000);
}

}  // namespace
}  // namespace quorbel::sim::nanoleaf
