#include "services/tradfri/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/fixtures.h"

namespace quorbel::tradfri {
namespace {

nlohmann::json recorded(const std::string& name) {
  auto devices = testsupport::ReadJsonFixture("tradfri/pytradfri_devices.json");
  EXPECT_TRUE(devices) << devices.error().Text();
  return devices ? (*devices)[name] : nlohmann::json();
}

struct RecordCase {
  std::string fixture;  // a key of pytradfri_devices.json
  std::string name;
  std::optional<LightControl> light;
};

class RecordedDevices : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordedDevices, ReadAsTheGatewaySentThem) {
  const RecordCase& c = GetParam();
  auto record = ParseDeviceRecord(recorded(c.fixture).dump());
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->name, c.name);
  EXPECT_EQ(record->light, c.light);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RecordedDevices,
    testing::Values(
        // A white bulb reports no colour members: not reported, not zero.
        RecordCase{"LIGHT_W", "Hall 1",
                   LightControl{1, 254, std::nullopt, std::nullopt, std::nullopt}},
        RecordCase{"LIGHT_WS", "Löng name containing viking lättårs [letters]",
                   LightControl{1, 254, 31103, 27007, 400}},
        RecordCase{"LIGHT_CWS", "Läslampa", LightControl{0, 101, 30015, 26870, std::nullopt}},
        // A colour bulb with a "5711" of 0 shows no white of its own.
        RecordCase{"LIGHT_PHILIPS", "Hue Bulb", LightControl{1, 254, 20413, 21477, 0}},
        // Devices without a light-control list are no lights, whatever else they hold.
        RecordCase{"REMOTE_CONTROL", "TRADFRI remote control", std::nullopt},
        RecordCase{"MOTION_SENSOR", "TRADFRI motion sensor", std::nullopt},
        RecordCase{"OUTLET", "Audioset", std::nullopt}, RecordCase{"GROUP", "Stue", std::nullopt},
        RecordCase{"AIR_PURIFIER", "Luftreiniger", std::nullopt},
        RecordCase{"SIGNAL_REPEATER", "Signalforstaerker", std::nullopt}),
    [](const auto& info) { return info.param.fixture; });

TEST(GatewayRecords, ALightControlRecordWithOnlyItsNumberReportsNothing) {
  auto text = testsupport::ReadFixture("tradfri/ha_light_missing_state.json");
  ASSERT_TRUE(text) << text.error().Text();
  auto record = ParseDeviceRecord(*text);
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->name, "Test missing state");
  ASSERT_TRUE(record->light);
  EXPECT_EQ(*record->light, LightControl{});
  EXPECT_TRUE(ReportedState(*record->light).Empty());
}

// The app's colour presets on a colour bulb, and whites on white-spectrum bulbs (5711 of 250 and
// 454, the ends of their range).
TEST(GatewayRecords, EveryRecordedPayloadOfTheAppsPresetsReadsAsALightOfItsKind) {
  auto payloads = testsupport::ReadJsonFixture("tradfri/node_tradfri_recorded_payloads.json");
  ASSERT_TRUE(payloads) << payloads.error().Text();
  const Capabilities colour{
      device::SupportFlags::Power | device::SupportFlags::Intensity | device::SupportFlags::Color,
      device::ColorFlags::XY, std::nullopt};
  Capabilities white = colour;
  white.color = device::ColorFlags::K;
  white.kelvinRange = events::KelvinRange{2202, 4000};
  int lights = 0;
  for (const auto& [list, records] : payloads->items()) {
    for (const nlohmann::json& json : records) {
      auto record = ParseDeviceRecord(json.dump());
      ASSERT_TRUE(record) << record.error().Text();
      ASSERT_TRUE(record->light) << json.dump();
      EXPECT_EQ(CapabilitiesOf(*record->light), list == "wsPayloads" ? white : colour)
          << json.dump();
      lights++;
    }
  }
  EXPECT_EQ(lights, 28);
}

TEST(GatewayRecords, TheReportedStateScalesBrightnessAndChromaticity) {
  auto record = ParseDeviceRecord(recorded("LIGHT_CWS").dump());
  ASSERT_TRUE(record && record->light);
  const device::State state = ReportedState(*record->light);
  EXPECT_EQ(state.Power, false);
  EXPECT_DOUBLE_EQ(*state.Intensity, 101.0 / 254);
  ASSERT_TRUE(state.Color && state.Color->XY);
  EXPECT_DOUBLE_EQ(state.Color->XY->X, 30015.0 / 65535);
  EXPECT_DOUBLE_EQ(state.Color->XY->Y, 26870.0 / 65535);
  EXPECT_FALSE(state.Temperature);

  auto white = ParseDeviceRecord(recorded("LIGHT_W").dump());
  ASSERT_TRUE(white && white->light);
  const device::State whiteState = ReportedState(*white->light);
  EXPECT_EQ(whiteState.Power, true);
  EXPECT_FALSE(whiteState.Color);
}

TEST(GatewayRecords, TheDeviceListIsAListOfNumbers) {
  auto numbers = ParseDeviceList("[65536, 65537, 65541]");
  ASSERT_TRUE(numbers) << numbers.error().Text();
  EXPECT_EQ(*numbers, (std::vector<std::int64_t>{65536, 65537, 65541}));
  auto empty = ParseDeviceList("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// What a broken or hostile gateway may send: every one an error, none a crash.
TEST(GatewayRecords, MalformedAnswersAreErrors) {
  for (const char* list : {"", "[", "{}", "65537", "[1, \"2\"]", "[1.5]", "[[1]]", "null"}) {
    EXPECT_FALSE(ParseDeviceList(list)) << list;
  }
  for (const char* record :
       {"", "[]", "\"x\"", "{\"9001\": 7}", "{\"3311\": 5}", "{\"3311\": [5]}",
        "{\"3311\": [{\"5851\": \"high\"}]}", "{\"3311\": [{\"5709\": 1e400}]}",
        "{\"3311\": [{\"5850\": 18446744073709551615}]}"}) {
    EXPECT_FALSE(ParseDeviceRecord(record)) << record;
  }
}

TEST(GatewayRecords, TheKeyExchangeAnswerGivesTheKeyAndNeverQuotesIt) {
  auto key = ParseKeyExchangeAnswer(R"({"9091":"Xs1hR7oSbZq0KPyL","9029":"1.2.42"})");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, "Xs1hR7oSbZq0KPyL");

  for (const char* answer :
       {R"({"9091":"Xs1hR7oSb)", R"({"9029":"Xs1hR7oSbZq0KPyL"})", R"({"9091":1234})",
        R"({"9091":""})", R"(["Xs1hR7oSbZq0KPyL"])", R"({"9091":"Xs1hR7oS:bZq0KPyL"})"}) {
    auto refused = ParseKeyExchangeAnswer(answer);
    ASSERT_FALSE(refused) << answer;
    EXPECT_EQ(refused.error().Text().find("Xs1hR7oS"), std::string::npos) << refused.error().Text();
  }
}

}  // namespace
}  // namespace quorbel::tradfri
