#include "events/hardware_events.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/jsontools/round_trip.h"

namespace quorbel::events {
namespace {

HardwareState lamp() {
  HardwareState state;
  state.ID = "hue:b:1";
  state.InternalName = R"(Desk "big")";
  state.SupportFlags = device::SupportFlags(7);
  state.ColorFlags = device::ColorFlags::XY | device::ColorFlags::K;
  state.ColorGamut = color::Gamut{"C", {0.6915, 0.3083}, {0.17, 0.7}, {0.1532, 0.0475}};
  state.ColorKelvinRange = KelvinRange{2000, 6535};
  state.Buttons = std::vector<std::string>{"1", "2"};
  state.State.Power = true;
  state.State.Intensity = 0.5;
  state.BatteryPercentage = 80;
  return state;
}

TEST(HardwareEvents, Descriptions) {
  EXPECT_EQ(
      lamp().EventDescription(),
      R"(HardwareState(id:hue:b:1, iname:"Desk \"big\"", sflags:P|I|C, cflags:XY|K, buttons:[1 2], )"
      R"(state:(on, 50.0%), unreachable:false))");
  HardwareState bare;
  bare.ID = "x";
  bare.Unreachable = true;
  EXPECT_EQ(
      bare.EventDescription(),
      R"(HardwareState(id:x, iname:"", sflags:(none), cflags:(none), buttons:[], state:(), unreachable:true))");
  HardwareMetadata metadata;
  metadata.ID = "nanoleaf:h:5";
  metadata.Icon = "lightbulb";
  EXPECT_EQ(metadata.EventDescription(), "HardwareMetadata(id:nanoleaf:h:5, icon:lightbulb, ...)");
  EXPECT_EQ(metadata.VerboseKey(), "HardwareMetadata");
  EXPECT_EQ(bare.VerboseKey(), "HardwareState");
}

TEST(HardwareEvents, MetadataLeavesOutEmptyFields) {
  HardwareMetadata metadata;
  metadata.ID = "nanoleaf:h:5";
  jsontest::ExpectJsonRoundTrip(metadata, R"({"id": "nanoleaf:h:5"})");
  metadata.X = -3;
  metadata.O = 60;
  metadata.ShapeType = "Square";
  metadata.FirmwareVersion = "1.0";
  metadata.Stale = true;
  jsontest::ExpectJsonRoundTrip(
      metadata,
      R"({"id": "nanoleaf:h:5", "x": -3, "o": 60, "shapeType": "Square", "firmwareVersion": "1.0", "stale": true})");
}

TEST(HardwareEvents, StateJsonKeepsNullsAndLeavesOutAbsentGamutAndRange) {
  jsontest::ExpectJsonRoundTrip(lamp(), R"({
    "id": "hue:b:1", "internalName": "Desk \"big\"", "supportFlags": 7, "colorFlags": 17,
    "colorGamut": {"label": "C", "red": {"x": 0.6915, "y": 0.3083}, "green": {"x": 0.17, "y": 0.7},
                   "blue": {"x": 0.1532, "y": 0.0475}},
    "colorKelvinRange": [2000, 6535], "buttons": ["1", "2"],
    "state": {"power": true, "temperature": null, "intensity": 0.5, "color": null},
    "batteryPercentage": 80, "unreachable": false})");

  HardwareState bare;
  bare.ID = "x";
  bare.Stale = true;
  jsontest::ExpectJsonRoundTrip(bare, R"({
    "id": "x", "internalName": "", "supportFlags": 0, "colorFlags": 0, "buttons": null,
    "state": {"power": null, "temperature": null, "intensity": null, "color": null},
    "batteryPercentage": null, "unreachable": false, "stale": true})");
  bare.Buttons = std::vector<std::string>();
  EXPECT_EQ(ToJson(bare)["buttons"], nlohmann::json::array());
}

TEST(HardwareEvents, BadStateJsonIsAnError) {
  for (const char* bad : {R"({"colorKelvinRange": [2000]})", R"({"colorKelvinRange": [2000, "x"]})",
                          R"({"supportFlags": -1})", R"({"buttons": "1"})",
                          R"({"state": {"power": 1}})", R"({"colorGamut": 3})"}) {
    HardwareState state;
    EXPECT_FALSE(FromJson(nlohmann::json::parse(bad), state).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorbel::events
