// The overviews recorded from real controllers, read and merged as a bridge does.
#include <gtest/gtest.h>

#include <map>

#include "events/hardware_events.h"
#include "platform/http/http_client.h"
#include "services/nanoleaf/bridge.h"
#include "services/nanoleaf/records.h"
#include "support/fixtures.h"

namespace quorbel::nanoleaf {
namespace {

struct Recorded {
  const char* file;
  const char* model;
  const char* selected;
  std::size_t entries;
  // Panels by shape name once the controller's own entry is left out.
  std::map<std::string, int> shapes;
  const char* firstID;
};

class RecordedOverview : public testing::TestWithParam<Recorded> {};

TEST_P(RecordedOverview, BecomesOnePanelDevicePerPanel) {
  const Recorded& c = GetParam();
  auto body = testsupport::ReadFixture(std::string("nanoleaf/") + c.file);
  ASSERT_TRUE(body) << body.error().Text();
  auto overview = DecodeOverview(*body);
  ASSERT_TRUE(overview) << overview.error().Text();
  EXPECT_EQ(overview->Model, c.model);
  EXPECT_EQ(overview->Effects.Select, c.selected);
  EXPECT_EQ(overview->PanelLayout.Data.PositionData.size(), c.entries);
  EXPECT_EQ(overview->PanelLayout.Data.NumPanels, static_cast<std::int64_t>(c.entries));

  platform::http::Client client{platform::http::ClientOptions{}};
  Bridge bridge("10.0.0.9", *platform::ParseHubAddress("10.0.0.9", platform::PortRule::Refused),
                "k", client);
  const auto added = bridge.MergeLayout(overview->PanelLayout);
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(added.front(), c.firstID);
  std::map<std::string, int> shapes;
  for (const EventPtr& event : bridge.HardwareEvents()) {
    if (const auto* metadata = dynamic_cast<const events::HardwareMetadata*>(event.get())) {
      ++shapes[metadata->ShapeType];
    }
  }
  EXPECT_EQ(shapes, c.shapes);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RecordedOverview,
    testing::Values(
        Recorded{"openhab_shapes_theduck.json",
                 "NL42",
                 "*Solid*",
                 8,
                 {{"Hexagon", 1}, {"Triangle", 1}, {"Mini Triangle", 5}},
                 "nanoleaf:10.0.0.9:c1e0"},
        Recorded{"openhab_shapes_wings.json",
                 "NL42",
                 "*Solid*",
                 10,
                 {{"Triangle", 9}},
                 "nanoleaf:10.0.0.9:072d"},
        Recorded{"openhab_canvas_squares.json",
                 "NL29",
                 "*Solid*",
                 14,
                 {{"Control Square Master", 1}, {"Square", 13}},
                 "nanoleaf:10.0.0.9:2fda"},
        Recorded{"openhab_lightpanels_spaceinvader.json",
                 "NL22",
                 "Forest",
                 9,
                 {{"Legacy Triangle", 9}},
                 "nanoleaf:10.0.0.9:0091"},
        Recorded{"openhab_elements_lasvegas.json",
                 "NL52",
                 "Slow Glimmer",
                 103,
                 {{"Element Corner", 102}},
                 "nanoleaf:10.0.0.9:681b"},
        // Shape types newer than the table keep their number in the name.
        Recorded{"openhab_lines.json",
                 "NL59",
                 "Raspberry Lemonade",
                 13,
                 {{"Unknown:16", 3}, {"Unknown:18", 8}, {"Unknown:19", 1}, {"Unknown:20", 1}},
                 "nanoleaf:10.0.0.9:3c10"}),
    [](const testing::TestParamInfo<Recorded>& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      return name;
    });

TEST(RecordedLayout, OrientationsBeyondAFullTurnAreKept) {
  auto layout = testsupport::ReadJsonFixture("nanoleaf/openhab_canvas_layout_only.json");
  ASSERT_TRUE(layout) << layout.error().Text();
  auto overview = DecodeOverview(nlohmann::json{{"panelLayout", {{"layout", *layout}}}}.dump());
  ASSERT_TRUE(overview) << overview.error().Text();
  const auto& positions = overview->PanelLayout.Data.PositionData;
  ASSERT_EQ(positions.size(), 14u);
  EXPECT_EQ(positions.front().PanelID, 0xeaf3);
  std::int64_t widest = 0;
  for (const PositionData& position : positions) widest = std::max(widest, position.O);
  EXPECT_EQ(widest, 630);
}

}  // namespace
}  // namespace quorbel::nanoleaf
