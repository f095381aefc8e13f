#include "events/device_events.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsontools/round_trip.h"

namespace quorbel::events {
namespace {

TEST(DeviceEvents, Descriptions) {
  DeviceAccepted shortKey;
  shortKey.ID = "hue:10.0.0.2";
  shortKey.APIKey = "0123456789";
  DeviceAccepted longKey;
  longKey.ID = "nanoleaf:10.0.0.3";
  longKey.APIKey = std::string(40, 'k');

  struct Case {
    const Event& event;
    const char* text;
  };
  const Case cases[] = {
      {AliasAdded("hue:b:1", "quorbel:room:Hall"),
       "AliasAdded(id=hue:b:1, alias=quorbel:room:Hall)"},
      {AliasRemoved("hue:b:1", "quorbel:tag:x"), "AliasRemoved(id=hue:b:1, alias=quorbel:tag:x)"},
      {shortKey, "DeviceAccepted(id:hue:10.0.0.2, apiKey:**********)"},
      {longKey, "DeviceAccepted(id:nanoleaf:10.0.0.3, apiKey:****************...)"},
      {DeviceConnected("nanoleaf:10.0.0.3"), "DeviceConnected(prefix:nanoleaf:10.0.0.3)"},
      {DeviceFailed("hue:b", "Run failed: x"), "DeviceFailed(id:hue:b, err:Run failed: x)"},
      {DeviceForgotten("hue:b:1"), "DeviceForgotten(id:hue:b:1)"},
      {DeviceReady("hue:b:1"), "DeviceReady(id:hue:b:1)"},
      {Log("", "error", "connect_failed", "no route"),
       "Log(id: level:error code:connect_failed :: no route)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.EventDescription(), c.text);
}

TEST(DeviceEvents, ForgottenDeviceCoversItselfAndTheDevicesBehindIt) {
  const DeviceForgotten forgotten("tradfri:gw_1");
  const struct {
    const char* id;
    bool covered;
  } cases[] = {
      {"tradfri:gw_1", true},        {"tradfri:gw_1:65537", true}, {"tradfri:gw_1:a:b", true},
      {"tradfri:gw_10:1", false},    {"tradfri:gw_1 ", false},     {"tradfri:gw", false},
      {"tradfri:gwx1:65537", false},
  };
  for (const auto& c : cases) EXPECT_EQ(forgotten.Covers(c.id), c.covered) << c.id;
  EXPECT_FALSE(DeviceForgotten("").Covers("hue:b:1")) << "an empty ID forgets nothing real";
}

TEST(DeviceEvents, JsonForms) {
  DeviceAccepted accepted;
  accepted.ID = "tradfri:10.0.0.4:5684";
  accepted.APIKey = "Quorbel4_12:secret";
  accepted.Extras = {{"gateway", "g1"}};
  jsontest::ExpectJsonRoundTrip(
      accepted,
      R"({"id": "tradfri:10.0.0.4:5684", "apiKey": "Quorbel4_12:secret", "extras": {"gateway": "g1"}})");
  jsontest::ExpectJsonRoundTrip(DeviceConnected("nanoleaf:h"), R"({"prefix": "nanoleaf:h"})");
  jsontest::ExpectJsonRoundTrip(DeviceFailed("hue:b", "boom"),
                                R"({"id": "hue:b", "error": "boom"})");
  jsontest::ExpectJsonRoundTrip(DeviceForgotten("hue:b:1"), R"({"id": "hue:b:1"})");
  jsontest::ExpectJsonRoundTrip(DeviceReady("hue:b:1"), R"({"id": "hue:b:1"})");
  jsontest::ExpectJsonRoundTrip(Log("", "info", "c", "m"),
                                R"({"level": "info", "code": "c", "message": "m"})");
  jsontest::ExpectJsonRoundTrip(Log("hue:b", "info", "c", "m"),
                                R"({"id": "hue:b", "level": "info", "code": "c", "message": "m"})");

  Log log;
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"message": 5})"), log).has_value());
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"extras": {"a": 1}})"), accepted).has_value());
}

}  // namespace
}  // namespace quorbel::events
