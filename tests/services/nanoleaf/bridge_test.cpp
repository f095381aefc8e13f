#include "services/nanoleaf/bridge.h"

#include <gtest/gtest.h>

#include <set>

#include "commands/device_commands.h"
#include "events/hardware_events.h"
#include "platform/http/http_client.h"

namespace quorbel::nanoleaf {
namespace {

PositionData position(std::uint16_t id, std::int64_t shapeType, std::int64_t x = 0,
                      std::int64_t y = 0, std::int64_t o = 0) {
  PositionData data;
  data.PanelID = id;
  data.ShapeType = shapeType;
  data.X = x;
  data.Y = y;
  data.O = o;
  return data;
}

PanelLayout layout(std::vector<PositionData> positions) {
  PanelLayout result;
  result.Data.PositionData = std::move(positions);
  return result;
}

device::State lit(color::RGB rgb, double intensity) {
  device::State state;
  state.Power = true;
  state.Intensity = intensity;
  state.Color = color::Color{.RGB = rgb};
  return state;
}

// The records of a datagram, without its count.
std::vector<PanelRecord> records(const PanelUpdate& update) {
  std::vector<PanelRecord> result;
  for (std::size_t at = 2; at + 8 <= update.Bytes().size(); at += 8) {
    PanelRecord record;
    std::copy_n(update.Bytes().begin() + static_cast<std::ptrdiff_t>(at), 8, record.begin());
    result.push_back(record);
  }
  return result;
}

std::uint16_t idOf(const PanelRecord& record) {
  return static_cast<std::uint16_t>(record[0] << 8 | record[1]);
}

class BridgeTest : public testing::Test {
 protected:
  platform::http::Client client{platform::http::ClientOptions{}};
  Bridge bridge{"10.0.0.9", *platform::ParseHubAddress("10.0.0.9", platform::PortRule::Refused),
                "secret-token", client};
};

TEST_F(BridgeTest, URLsCarryHostAndTokenAndBracketIPv6) {
  EXPECT_EQ(bridge.URL({}), "http://10.0.0.9:16021/api/v1/secret-token/");
  EXPECT_EQ(bridge.URL({"effects"}), "http://10.0.0.9:16021/api/v1/secret-token/effects");
  EXPECT_EQ(bridge.URL({"a", "b"}), "http://10.0.0.9:16021/api/v1/secret-token/a/b");
  const Bridge ipv6("fe80::1", *platform::ParseHubAddress("fe80::1", platform::PortRule::Refused),
                    "k", client);
  EXPECT_EQ(ipv6.URL({}), "http://[fe80::1]:16021/api/v1/k/");
  // A token from a command stays one path segment.
  const Bridge odd("10.0.0.9", *platform::ParseHubAddress("10.0.0.9", platform::PortRule::Refused),
                   "../x?y#z/", client);
  EXPECT_EQ(odd.URL({"effects"}), "http://10.0.0.9:16021/api/v1/%2E%2E%2Fx%3Fy%23z%2F/effects");
  EXPECT_EQ(odd.Redact(Error("GET /api/v1/%2E%2E%2Fx%3Fy%23z%2F/")).Text(),
            "GET /api/v1/*********/");
  EXPECT_EQ(PanelDeviceID("fe80::1", 0x00a5), "nanoleaf:fe80::1:00a5");
}

TEST_F(BridgeTest, RedactsTheTokenFromErrors) {
  EXPECT_EQ(bridge.Redact(Error("GET /api/v1/secret-token/ secret-token")).Text(),
            "GET /api/v1/************/ ************");
  const Error unrelated(ErrUnexpectedResponse);
  EXPECT_TRUE(bridge.Redact(unrelated).Is(ErrUnexpectedResponse));
}

TEST_F(BridgeTest, MergeLayoutSkipsTheControllerAndKeepsKnownPanels) {
  const auto added = bridge.MergeLayout(
      layout({position(0x1a2b, 8, 10, 20, 60), position(0, 12), position(0x00a5, 5)}));
  EXPECT_EQ(added, (std::vector<std::string>{"nanoleaf:10.0.0.9:1a2b", "nanoleaf:10.0.0.9:00a5"}));

  // A panel moved, one added: only the new one is new; the moved one keeps its colour.
  bridge.Update("nanoleaf:10.0.0.9:1a2b", lit({1, 0, 0}, 1));
  const auto again = bridge.MergeLayout(
      layout({position(0x1a2b, 8, 30, 40, 120), position(0x00a5, 5), position(7, 7)}));
  EXPECT_EQ(again, (std::vector<std::string>{"nanoleaf:10.0.0.9:0007"}));

  const auto events = bridge.HardwareEvents();
  ASSERT_EQ(events.size(), 6u);
  const auto* first = dynamic_cast<const events::HardwareState*>(events[0].get());
  const auto* firstMetadata = dynamic_cast<const events::HardwareMetadata*>(events[1].get());
  const auto* unknown = dynamic_cast<const events::HardwareState*>(events[2].get());
  const auto* unknownMetadata = dynamic_cast<const events::HardwareMetadata*>(events[3].get());
  ASSERT_TRUE(first && firstMetadata && unknown && unknownMetadata);
  EXPECT_EQ(first->ID, "nanoleaf:10.0.0.9:1a2b");
  EXPECT_EQ(first->InternalName, "Triangle 001");
  EXPECT_EQ(first->SupportFlags.Bits(), 7u);
  EXPECT_EQ(first->ColorFlags.Bits(), 2u);
  EXPECT_EQ(first->Buttons, (std::vector<std::string>{"Touch"}));
  EXPECT_EQ(first->State.Power, true);
  EXPECT_DOUBLE_EQ(*first->State.Intensity, 1);
  EXPECT_EQ(first->State.Color, (color::Color{.RGB = color::RGB{1, 0, 0}}));
  EXPECT_EQ(firstMetadata->X, 30);
  EXPECT_EQ(firstMetadata->Y, 40);
  EXPECT_EQ(firstMetadata->O, 0);  // orientation is not reported
  EXPECT_EQ(firstMetadata->ShapeType, "Triangle");
  EXPECT_EQ(firstMetadata->Icon, "shape_triangle");

  EXPECT_EQ(unknown->InternalName, "Unknown:5 002");
  EXPECT_TRUE(unknown->State.Empty());
  EXPECT_EQ(unknownMetadata->ShapeType, "Unknown:5");
  EXPECT_EQ(unknownMetadata->Icon, "lightbulb");
}

TEST_F(BridgeTest, ANewPanelIsSentAtTheFirstTwoTicksThenFourTimesASecondApart) {
  (void)bridge.MergeLayout(layout({position(1, 7)}));
  std::vector<int> sentAt;
  for (int tick = 1; tick <= 60; ++tick) {
    if (bridge.NextDatagram().Len() > 0) sentAt.push_back(tick);
  }
  EXPECT_EQ(sentAt, (std::vector<int>{1, 2, 12, 22, 32, 42}));
}

TEST_F(BridgeTest, AChangeIsSentAtTheNextTickWithItsTransitionThenResentThrice) {
  (void)bridge.MergeLayout(layout({position(1, 7), position(2, 7)}));
  for (int tick = 0; tick < 60; ++tick) (void)bridge.NextDatagram();

  commands::SetStateBatch batch;
  batch.States["nanoleaf:10.0.0.9:0002"] = lit({0, 0, 1}, 1);
  batch.States["nanoleaf:10.0.0.99:0001"] = lit({0, 1, 0}, 1);  // another controller's
  bridge.UpdateBatch(batch);
  const PanelUpdate next = bridge.NextDatagram();
  ASSERT_EQ(next.Len(), 1);
  const PanelRecord record = records(next).front();
  EXPECT_EQ(idOf(record), 2);
  EXPECT_EQ((std::array<std::uint8_t, 4>{record[2], record[3], record[4], record[5]}),
            (RGBA{0, 0, 255, 255}));
  const int transition = record[6] << 8 | record[7];
  EXPECT_TRUE(transition == 2 || transition == 3) << transition;

  // The same state again costs nothing beyond the resends already due.
  bridge.UpdateBatch(batch);
  std::vector<int> sentAt;
  for (int tick = 1; tick <= 40; ++tick) {
    if (bridge.NextDatagram().Len() > 0) sentAt.push_back(tick);
  }
  EXPECT_EQ(sentAt, (std::vector<int>{10, 20, 30}));
}

TEST_F(BridgeTest, ADatagramCarriesAtMost1257RecordsAndTheRestFollow) {
  std::vector<PositionData> many;
  for (std::uint16_t id = 1; id <= 1300; ++id) many.push_back(position(id, 2));
  (void)bridge.MergeLayout(layout(std::move(many)));
  const PanelUpdate first = bridge.NextDatagram();
  EXPECT_EQ(first.Len(), 1257);
  EXPECT_EQ(first.Bytes().size(), 2u + 8 * 1257);
  // Those left out stay due and go within the next ticks.
  std::set<std::uint16_t> sent;
  for (const PanelUpdate& datagram : {first, bridge.NextDatagram(), bridge.NextDatagram()}) {
    EXPECT_LE(datagram.Len(), 1257);
    for (const PanelRecord& record : records(datagram)) sent.insert(idOf(record));
  }
  EXPECT_EQ(sent.size(), 1300u);
}

TEST_F(BridgeTest, UpdateChangesOnlyThatPanel) {
  (void)bridge.MergeLayout(layout({position(1, 7), position(2, 7)}));
  for (int tick = 0; tick < 60; ++tick) (void)bridge.NextDatagram();
  bridge.Update("nanoleaf:10.0.0.9:0001", lit({1, 1, 1}, 0.5));
  bridge.Update("nanoleaf:10.0.0.9:0003", lit({1, 1, 1}, 0.5));
  const PanelUpdate datagram = bridge.NextDatagram();
  ASSERT_EQ(datagram.Len(), 1);
  EXPECT_EQ(records(datagram).front(),
            (PanelRecord{0, 1, 127, 127, 127, 255, records(datagram).front()[6],
                         records(datagram).front()[7]}));
}

TEST_F(BridgeTest, TouchesLookUpKnownPanels) {
  (void)bridge.MergeLayout(layout({position(0x1a2b, 7), position(0x00a5, 7)}));
  const TouchedPanels swipe = bridge.LookUpTouch(0x00a5, 0x1a2b);
  EXPECT_EQ(swipe.touched, "nanoleaf:10.0.0.9:00a5");
  EXPECT_EQ(swipe.swipedFrom, "nanoleaf:10.0.0.9:1a2b");
  const TouchedPanels stranger = bridge.LookUpTouch(0x0bad, 0);
  EXPECT_FALSE(stranger.touched);
  EXPECT_EQ(stranger.swipedFrom, "");
}

TEST(ExternalControl, IsTheStreamingEffectInEffectMode) {
  struct Case {
    const char* select;
    const char* colorMode;
    bool on;
  };
  const Case cases[] = {{"*Dynamic*", "effect", true},
                        {"*ExtControl*", "effect", true},
                        {"*Dynamic*", "hs", false},
                        {"Forest", "effect", false},
                        {"*Solid*", "hs", false}};
  for (const Case& c : cases) {
    Overview overview;
    overview.Effects.Select = c.select;
    overview.State.ColorMode = c.colorMode;
    EXPECT_EQ(IsExternalControl(overview), c.on) << c.select << " " << c.colorMode;
  }
}

}  // namespace
}  // namespace quorbel::nanoleaf
