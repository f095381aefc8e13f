#include "services/nanoleaf/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorbel::nanoleaf {
namespace {

TEST(ExternalControlBody, IsTheFixedEightyNineBytesOfTheWriteCommand) {
  EXPECT_EQ(kExternalControlBody.size(), 89u);
  EXPECT_EQ(nlohmann::json::parse(kExternalControlBody),
            nlohmann::json::parse(R"({"write": {"command": "display", "animType": "extControl",
                                                "extControlVersion": "v2"}})"));
}

TEST(DecodeOverview, ReadsEveryRecordAndIgnoresUnknownMembers) {
  const auto overview = DecodeOverview(R"({
    "name": "Shapes 1", "serialNo": "S1", "manufacturer": "Nanoleaf", "firmwareVersion": "9.2.4",
    "hardwareVersion": "1.2-0", "model": "NL42", "cloudHash": {}, "discovery": null,
    "effects": {"effectsList": ["Forest", "Nemo"], "select": "*Dynamic*"},
    "panelLayout": {
      "globalOrientation": {"value": 59, "max": 360, "min": 0},
      "layout": {"numPanels": 2, "sideLength": 134, "positionData": [
        {"panelId": 65244, "x": -3, "y": 56, "o": 660, "shapeType": 9},
        {"PANELID": 0, "x": 0, "y": 0, "o": 0, "shapeType": 12}]}},
    "rhythm": {"rhythmPos": {"x": 1.5}},
    "state": {"brightness": {"value": 63, "max": 100, "min": 0}, "colorMode": "effect",
              "ct": {"value": 4000, "max": 6500, "min": 1200}, "hue": {"value": 10},
              "on": {"value": true}, "sat": {"value": 20}}})");
  ASSERT_TRUE(overview) << overview.error().Text();
  EXPECT_EQ(overview->Name, "Shapes 1");
  EXPECT_EQ(overview->SerialNumber, "S1");
  EXPECT_EQ(overview->FirmwareVersion, "9.2.4");
  EXPECT_EQ(overview->Model, "NL42");
  EXPECT_EQ(overview->Effects.Select, "*Dynamic*");
  EXPECT_EQ(overview->Effects.EffectsList, (std::vector<std::string>{"Forest", "Nemo"}));
  EXPECT_EQ(overview->PanelLayout.GlobalOrientation.Value, 59);
  EXPECT_EQ(overview->PanelLayout.GlobalOrientation.Max, 360);
  EXPECT_EQ(overview->PanelLayout.Data.NumPanels, 2);
  EXPECT_EQ(overview->PanelLayout.Data.SideLength, 134);
  ASSERT_EQ(overview->PanelLayout.Data.PositionData.size(), 2u);
  const PositionData& first = overview->PanelLayout.Data.PositionData[0];
  EXPECT_EQ(first.PanelID, 65244);
  EXPECT_EQ(first.X, -3);
  EXPECT_EQ(first.Y, 56);
  EXPECT_EQ(first.O, 660);
  EXPECT_EQ(first.ShapeType, 9);
  EXPECT_EQ(overview->PanelLayout.Data.PositionData[1].ShapeType, 12);
  EXPECT_EQ(overview->State.ColorMode, "effect");
  EXPECT_EQ(overview->State.Ct.Min, 1200);
  EXPECT_TRUE(overview->State.On.Value);
  EXPECT_EQ(overview->State.Sat.Value, 20);
}

TEST(DecodeOverview, RefusesWhatIsNotAnOverview) {
  for (const char* body : {"", "not json", "[1]", R"({"name": 5})",
                           R"({"panelLayout": {"layout": {"positionData": [{"panelId": 65536}]}}})",
                           R"({"panelLayout": {"layout": {"positionData": [{"panelId": -1}]}}})"}) {
    EXPECT_FALSE(DecodeOverview(body)) << body;
  }
}

TEST(DecodePairingRecords, ReadTheDeviceInfoAndTheToken) {
  const auto info = DecodeDeviceInfo(R"({"serialNumber": "S1", "hardwareVersion": "1.6-2",
      "firmwareVersion": "5.1.0", "bootloaderVersion": "2.0.0", "modelNumber": "NL22"})");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->SerialNumber, "S1");
  EXPECT_EQ(info->HardwareVersion, "1.6-2");
  EXPECT_EQ(info->FirmwareVersion, "5.1.0");
  EXPECT_EQ(info->BootloaderVersion, "2.0.0");
  EXPECT_EQ(info->ModelNumber, "NL22");

  const auto token = DecodeTokenResponse(R"({"auth_token": "abc"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Token, "abc");
  EXPECT_FALSE(DecodeTokenResponse(R"({"auth_token": 1})"));
}

}  // namespace
}  // namespace quorbel::nanoleaf
