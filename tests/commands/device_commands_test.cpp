#include "commands/device_commands.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsontools/round_trip.h"

namespace quorbel::commands {
namespace {

using Found = std::optional<std::string>;

TEST(DeviceCommands, Descriptions) {
  device::State on;
  on.Power = true;
  on.Intensity = 0.5;
  struct Case {
    const Command& command;
    const char* text;
  };
  const Case cases[] = {
      {ConnectDevice("hue:10.0.0.2", std::string(12, 'k')),
       "ConnectDevice(hue:10.0.0.2, ************)"},
      {ConnectDevice("hue:10.0.0.2", std::string(64, 'k')),
       "ConnectDevice(hue:10.0.0.2, ****************...)"},
      {PairDevice("tradfri:10.0.0.4", "code"), "PairDevice(tradfri:10.0.0.4, ****)"},
      {SearchDevices("hue:10.0.0.2", ""), R"(SearchDevices(hue:10.0.0.2, ""))"},
      {SearchDevices("nanoleaf:", "say \"hi\""), R"(SearchDevices(nanoleaf:, "say \"hi\""))"},
      {ForgetDevice("hue:b:1"), "ForgetDevice(hue:b:1)"},
      {SetState("hue:b:1", on), "SetState(hue:b:1, (on, 50.0%))"},
      {SetStateBatch(), "SetStateBatch(\n)"},
      {SetStateBatch({{"hue:b:1", on}, {"nanoleaf:h:2", device::State{}}}),
       "SetStateBatch(\n  hue:b:1: (on, 50.0%)\n  nanoleaf:h:2: ()\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.command.CommandDescription(), c.text);
  EXPECT_EQ(SetState().VerboseKey(), "SetState");
  EXPECT_EQ(SetStateBatch().VerboseKey(), "SetStateBatch");
}

// Hub commands take everything after the first ":"; SetState takes the hub part of a device ID.
TEST(DeviceCommands, MatchesTheDriverBeforeTheFirstColon) {
  struct Case {
    const char* id;
    const char* driver;
    Found hub;
    Found device;
  };
  const Case cases[] = {
      {"hue:10.0.0.20", "hue", "10.0.0.20", "10.0.0.20"},
      {"hue:10.0.0.20", "nanoleaf", std::nullopt, std::nullopt},
      {"hue:bridge1:light5", "hue", "bridge1:light5", "bridge1"},
      {"tradfri:10.0.0.4:5684", "tradfri", "10.0.0.4:5684", "10.0.0.4"},
      {"hue", "hue", std::nullopt, std::nullopt},
      {"hue:", "hue", "", ""},
      {"huey:x", "hue", std::nullopt, std::nullopt},
      {":x", "", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PairDevice(c.id, "").Matches(c.driver), c.hub) << c.id << " " << c.driver;
    EXPECT_EQ(ConnectDevice(c.id, "").Matches(c.driver), c.hub) << c.id << " " << c.driver;
    EXPECT_EQ(SearchDevices(c.id, "").Matches(c.driver), c.hub) << c.id << " " << c.driver;
    EXPECT_EQ(SetState(c.id, {}).Matches(c.driver), c.device) << c.id << " " << c.driver;
  }
}

TEST(DeviceCommands, JsonForms) {
  jsontest::ExpectJsonRoundTrip(ConnectDevice("hue:h", "key"),
                                R"({"id": "hue:h", "apiKey": "key"})");
  ConnectDevice pinned("hue:h", "key");
  pinned.Extras["certificatePin"] = "sha256//abc=";
  jsontest::ExpectJsonRoundTrip(
      pinned, R"({"id": "hue:h", "apiKey": "key", "extras": {"certificatePin": "sha256//abc="}})");
  EXPECT_EQ(pinned.CommandDescription(), "ConnectDevice(hue:h, ***)");
  jsontest::ExpectJsonRoundTrip(PairDevice("hue:h", ""), R"({"id": "hue:h", "apiKey": ""})");
  jsontest::ExpectJsonRoundTrip(SearchDevices("hue:h", "x"), R"({"id": "hue:h", "hint": "x"})");
  jsontest::ExpectJsonRoundTrip(ForgetDevice("hue:h:1"), R"({"id": "hue:h:1"})");

  device::State on;
  on.Power = true;
  SetStateBatch batch({{"hue:b:1", on}, {"Hue:b:1", device::State{}}});
  auto written = ToJson(batch);
  EXPECT_EQ(written, nlohmann::json::parse(R"({
    "hue:b:1": {"power": true, "temperature": null, "intensity": null, "color": null},
    "Hue:b:1": {"power": null, "temperature": null, "intensity": null, "color": null}})"));
  SetStateBatch read;
  ASSERT_TRUE(FromJson(written, read).has_value());
  EXPECT_EQ(read.States, batch.States);

  for (const char* bad : {R"({"hue:b:1": 5})", R"([])", R"({"hue:b:1": {"intensity": "x"}})"}) {
    EXPECT_FALSE(FromJson(nlohmann::json::parse(bad), read).has_value()) << bad;
  }
  ConnectDevice connect;
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"apiKey": 12})"), connect).has_value());
}

}  // namespace
}  // namespace quorbel::commands
