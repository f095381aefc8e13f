#include "services/hue/resource.h"

#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/color/gamut.h"
#include "internal/jsontools/json_fields.h"
#include "services/hue/records.h"
#include "services/hue/resource_update.h"
#include "support/fixtures.h"

namespace quorbel::hue {
namespace {

// A recorded body: either a bare "data" array or a whole {"errors", "data"} answer.
std::vector<ResourceData> decodeFixture(std::string_view file) {
  std::string text = testsupport::ReadFixture(fmt::format("hue/{}", file)).value();
  if (text.find_first_not_of(" \t\r\n") != std::string::npos &&
      text[text.find_first_not_of(" \t\r\n")] == '[') {
    text = fmt::format(R"({{"errors":[],"data":{}}})", text);
  }
  auto list = DecodeResourceList(text);
  EXPECT_TRUE(list) << file << ": " << list.error().Text();
  return list ? *list : std::vector<ResourceData>{};
}

Resources fixtureResources(std::initializer_list<std::string_view> files) {
  Resources resources;
  for (std::string_view file : files) {
    for (ResourceData& resource : decodeFixture(file)) {
      std::string id = resource.ID;
      resources.insert_or_assign(id, std::move(resource));
    }
  }
  return resources;
}

ResourceData resource(std::string_view json) {
  ResourceData data;
  auto status = FromJson(nlohmann::json::parse(json), data);
  EXPECT_TRUE(status) << status.error().Text();
  return data;
}

Resources resourcesOf(std::initializer_list<std::string_view> jsons) {
  Resources resources;
  for (std::string_view json : jsons) {
    ResourceData data = resource(json);
    std::string id = data.ID;
    resources.emplace(id, std::move(data));
  }
  return resources;
}

// What one device of a recorded bridge must produce, in the texts the logs show.
struct DeviceRow {
  const char* id;
  const char* name;
  const char* supportFlags;
  const char* colorFlags;
  const char* gamut;        // the gamut's label, "" without one
  const char* kelvinRange;  // "warm-cold", "" without one
  std::optional<const char*> buttons;
  std::optional<std::int64_t> battery;
  bool unreachable;
  const char* icon;
  const char* firmware;
  const char* state;
};

struct BridgeCase {
  const char* name;
  std::vector<std::string_view> files;
  std::vector<DeviceRow> devices;  // every device resource of the files
};

std::string kelvinText(const std::optional<events::KelvinRange>& range) {
  return range ? fmt::format("{}-{}", range->Min, range->Max) : "";
}

class RecordedBridge : public testing::TestWithParam<BridgeCase> {};

TEST_P(RecordedBridge, EveryDeviceGivesItsHardwareEvents) {
  const BridgeCase& bridge = GetParam();
  Resources resources;
  for (std::string_view file : bridge.files) resources.merge(fixtureResources({file}));
  std::size_t devices = 0;
  for (const auto& [id, data] : resources) devices += data.Type == "device";
  EXPECT_EQ(devices, bridge.devices.size());

  for (const DeviceRow& row : bridge.devices) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(resources.contains(row.id));
    auto [state, metadata] = resources.at(row.id).GenerateEvent("10.0.0.2", resources);
    EXPECT_EQ(state.ID, fmt::format("hue:10.0.0.2:{}", row.id));
    EXPECT_EQ(metadata.ID, state.ID);
    EXPECT_EQ(state.InternalName, row.name);
    EXPECT_EQ(state.SupportFlags.String(), row.supportFlags);
    EXPECT_EQ(state.ColorFlags.String(), row.colorFlags);
    EXPECT_EQ(state.ColorGamut ? state.ColorGamut->Label : "", row.gamut);
    EXPECT_EQ(kelvinText(state.ColorKelvinRange), row.kelvinRange);
    if (row.buttons) {
      ASSERT_TRUE(state.Buttons);
      EXPECT_EQ(fmt::format("{}", fmt::join(*state.Buttons, " ")), *row.buttons);
    } else {
      EXPECT_FALSE(state.Buttons);
    }
    EXPECT_EQ(state.BatteryPercentage, row.battery);
    EXPECT_EQ(state.Unreachable, row.unreachable);
    EXPECT_EQ(metadata.Icon, row.icon);
    EXPECT_EQ(metadata.FirmwareVersion, row.firmware);
    EXPECT_EQ(state.State.String(), row.state);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RecordedBridge,
    testing::Values(
        BridgeCase{
            "BSB002_2022",
            {"aiohue_v2_resources_2022.json"},
            {
                {"3ff06175-29e8-44a8-8fe7-af591b0025da", "Wall switch with 2 controls", "SB",
                 "(none)", "", "", "Button1 Button2", 100, false, "", "1.0.3", "()"},
                {"0b216218-d811-4c95-8c55-bbcda50f9d50",
                 "Hue light with color and color temperature 1", "P|I|C", "XY|K", "C", "2000-6535",
                 std::nullopt, std::nullopt, false, "", "1.88.1", "(on, 46.9%, xy:0.5614,0.4058)"},
                {"60b849cc-a8b5-4034-8881-ed1cd560fd13", "Hue light with color temperature only",
                 "P|I|C", "K", "", "2202-6535", std::nullopt, std::nullopt, false, "", "1.88.1",
                 "(off, 59.5%, k:2710)"},
                {"342daec9-391b-480b-abdd-87f1aa04ce3b", "Hue Dimmer switch with 4 controls", "SB",
                 "(none)", "", "", "On DimUp DimDown Off", 83, false, "hue_dimmerswitch",
                 "1.1.28573", "()"},
                {"b9e76da7-ac22-476a-986d-e466e62e962f",
                 "Hue light with color and color temperature 2", "P|I|C", "XY|K", "C", "2000-6535",
                 std::nullopt, std::nullopt, false, "", "67.88.1", "(on, 46.9%, xy:0.5022,0.4466)"},
                {"fcdfab5d-8e04-4e9c-a999-7f92cb38c4fc", "Hue on/off light", "P", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.0.2", "(off)"},
                {"7745ebea-dd33-429c-a900-bae4e7ae1107", "Hue Smart button 1 control", "SB",
                 "(none)", "", "", "Button", 91, false, "", "2.47.8", "()"},
                {"4a507550-8742-4087-8bf5-c2334f29891c", "Philips hue", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.48.1948086000", "()"},
                {"8d07d39c-3c19-47ce-ac7a-8bf3d8e849b9", "Hue light with color only", "P|I|C", "XY",
                 "A", "", std::nullopt, std::nullopt, false, "", "67.91.1",
                 "(on, 50.0%, xy:0.4849,0.3895)"},
                {"1c8be0d5-a68b-45c2-8f56-530d13b0c128",
                 "Hue light with color and color temperature gradient", "P|I|C", "XY|K", "C",
                 "2000-6535", std::nullopt, std::nullopt, false, "", "1.86.7",
                 "(on, 46.9%, xy:0.5022,0.4466)"},
                {"2330b45d-6079-4c6e-bba6-1b68afb1a0d6", "Hue motion sensor", "ST|SP", "(none)", "",
                 "", std::nullopt, 100, false, "hue_motionsensor", "1.1.27575", "()"},
            }},
        BridgeCase{
            "BSB003_2026",
            {"aiohue_v2_resources_2026_anonymized.json"},
            {
                {"f747dba7-6ec9-5683-7674-98095f330517", "Device 1", "P|I|C", "K", "", "2202-6535",
                 std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "1.163.1",
                 "(on, 62.5%, k:2710)"},
                {"fb657eb4-38ba-fd3c-7535-d56f4350699f", "Device 2", "ST|SP", "(none)", "", "",
                 std::nullopt, 51, false, "hue_motionsensor", "2.85.1", "()"},
                {"0bcdac54-2743-2834-cf22-298271f2f75e", "Device 3", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"42be61ac-7b63-90b0-ebcd-af84475e4711", "Device 4", "ST", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_motionsensor", "2.85.1", "()"},
                {"c59ce269-4b38-b432-f6c4-ca9181865666", "Device 5", "SB", "(none)", "", "",
                 "Button", std::nullopt, false, "", "2.85.1", "()"},
                {"51428b4a-5805-c25a-081e-f922bb76eb4f", "Device 6", "P|I|C", "XY|K", "A",
                 "2000-6535", std::nullopt, std::nullopt, true, "", "67.116.3",
                 "(on, 100.0%, k:2724)"},
                {"514657fc-8ddc-b29e-aa8f-10492d5fcd3e", "Device 7", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.86.1", "()"},
                {"7b21d2e6-7e70-9964-b038-ca99293424fd", "Device 8", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.1", "()"},
                {"abb87463-e3a8-7edd-d7b3-07092678dce6", "Device 9", "P|I|C", "XY|K", "C",
                 "2000-6535", std::nullopt, std::nullopt, false, "", "1.163.2",
                 "(on, 20.2%, xy:0.1725,0.1532)"},
                {"04c3a9bd-89e4-1d92-a76c-978db65168ad", "Device 10", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"5f8180f0-c884-a13f-a34d-1230f242e518", "Device 11", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_signe", "1.163.1", "()"},
                {"28a12861-37b1-ea69-9fdb-0a6722f4b680", "Device 12", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.2", "()"},
                {"b1421fef-cd77-cf37-3b91-0ba77a29e4ef", "Device 13", "ST", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_motionsensor", "2.85.1", "()"},
                {"4cff9212-ee6d-cd4b-346e-155aa4d8908e", "Device 14", "P|I|C", "XY|K", "C",
                 "2000-6535", std::nullopt, std::nullopt, false, "", "1.163.1",
                 "(off, 81.0%, xy:0.5286,0.4068)"},
                {"9a47175d-c63c-d928-c9ca-0f7e6c409184", "Device 15", "P|I|C", "K", "", "2020-6329",
                 std::nullopt, std::nullopt, false, "", "10651203", "(on, 100.0%, k:2237)"},
                {"bae2cb3c-8717-3652-6620-615b68b360ef", "Device 16", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.78.2071401010", "()"},
                {"739ebab0-97a7-0ee3-91a0-29be479d34f4", "Device 17", "P|I|C", "K", "", "2202-6535",
                 std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "1.163.1",
                 "(on, 62.1%, k:2710)"},
                {"1661846f-929d-672a-6b59-b7222cf583e5", "Device 18", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"a8210de2-3aa8-037c-32d2-2e6e8df7f39b", "Device 19", "SB", "(none)", "", "",
                 "Button", std::nullopt, false, "", "2.85.1", "()"},
                {"657055ad-aa6f-dc5a-c40a-07e692ff23ba", "Device 20", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"34955c1c-2c19-5c08-0803-b989ff06f21f", "Device 21", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.5", "()"},
                {"0c8e502b-25af-aa66-4649-00b28dba8308", "Device 22", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.1", "()"},
                {"23b03bd1-ea29-1ae4-7c5b-9155511de431", "Device 23", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.1", "()"},
                {"c04b7bc8-1662-98d1-5a35-8c465ef9402a", "Device 24", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.1", "()"},
                {"fc8a3caf-95aa-9c24-0eb2-22293a7f2618", "Device 25", "(none)", "(none)", "", "",
                 std::nullopt, 3, false, "", "2.77.39", "()"},
                {"7e7fa7bc-8c1a-576b-6fef-b1ff0ea7e77b", "Device 26", "P|I|C", "XY|K", "C",
                 "2000-6535", std::nullopt, std::nullopt, false, "", "1.163.1",
                 "(on, 20.2%, xy:0.1532,0.0476)"},
                {"b6257363-71db-1b79-10d8-69c4e3dcdae4", "Device 27", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"a966a5eb-3d24-33e3-f465-36860d66d263", "Device 28", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"d55eb66e-44ab-ac0c-fdcf-c3d05759df15", "Device 29", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"6c3131a4-de8b-7105-6c11-b39e79f481ce", "Device 30", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.5", "()"},
                {"40ec16d5-4dd8-e27c-069a-12cedf13c8cb", "Device 31", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.163.1", "()"},
                {"c4ef392b-c628-6820-4661-cc2c5f76a00b", "Device 32", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_motionsensor", "2.85.1", "()"},
                {"b2879c32-1bf3-9c99-4825-539401a42ab7", "Device 33", "ST", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_motionsensor", "2.85.1", "()"},
                {"ee8468b9-ffe1-82d7-fbf9-bfb3704a8494", "Device 34", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.5", "()"},
                {"9810e195-019c-db05-5680-42f352a80111", "Device 35", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.1", "()"},
                {"42b8327b-b7d7-2469-3c45-069a41b4dca8", "Device 36", "P|I|C", "XY|K", "C",
                 "1000-20000", std::nullopt, std::nullopt, false, "", "1.163.1",
                 "(off, 81.0%, xy:0.5974,0.3600)"},
                {"fbbffd8c-eeba-22a4-ae08-4c90544c0ed4", "Device 37", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.5", "()"},
                {"8ec5ef01-89f1-56ee-7256-22929a2aa0c5", "Device 38", "SB", "(none)", "", "",
                 "Button", std::nullopt, false, "", "2.85.5", "()"},
                {"738ef4a0-8b18-4ae4-0b93-1042e8716117", "Device 39", "(none)", "(none)", "", "",
                 std::nullopt, 53, false, "hue_motionsensor", "2.85.1", "()"},
                {"a55e591b-d317-545e-16d0-341d42721293", "Device 40", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_dimmerswitch", "2.85.1", "()"},
                {"14caee0d-9676-6264-8e5f-5d717293ac8f", "Device 41", "SP", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_motionsensor", "2.85.1", "()"},
                {"9d6998c6-ed4d-cc75-0e50-4ec61446e8f2", "Device 42", "SP", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_motionsensor", "67.116.1", "()"},
                {"6b31cfbc-fdec-c439-f6ca-85fdb03f30d3", "Device 43", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.1", "()"},
                {"b9b9e165-a3b2-1670-5fc8-297d403b2252", "Device 44", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "2.85.1", "()"},
                {"18ee8fe0-612d-8fcd-8ee4-ac771003fe39", "Device 45", "SB", "(none)", "", "",
                 "Button", 96, false, "hue_dimmerswitch", "2.85.1", "()"},
                {"7bd86197-ef7c-7625-3170-1b6de1502441", "Device 46", "SP", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "hue_motionsensor", "2.85.1", "()"},
            }},
        // One bridge read kind by kind; its device list names services from every file.
        BridgeCase{
            "BSB002_by_kind",
            {"openhab_device.json", "openhab_light.json", "openhab_button_last_event.json",
             "openhab_device_power.json", "openhab_zigbee_connectivity.json"},
            {
                {"112853f9-c4c4-4d65-ba96-b4c2ab26d94d", "Kitchen Wallplate Switch", "SB", "(none)",
                 "", "", "Button", 60, false, "", "1.0.3", "()"},
                {"cfecbbd0-e918-42a2-b714-2bad33061d95", "Aquarium Button", "SB", "(none)", "", "",
                 "Button", 69, false, "", "2.47.8", "()"},
                {"0e22f8de-eff5-440a-a9ed-06d547d125d7", "Front Bedroom Smart Button E", "SB",
                 "(none)", "", "", "Button", 20, false, "", "2.47.8", "()"},
                {"01de467b-29a0-48fc-b711-fd9c079bd429", "Wall Lamp", "P|I", "(none)", "", "",
                 std::nullopt, std::nullopt, true, "", "1.88.1", "(on, 100.0%)"},
                {"b56191ea-8d18-4257-b5d2-cfc3fc86a1ee", "Living Room Dimmer Pad", "SB", "(none)",
                 "", "", "On DimUp DimDown Off", 73, false, "hue_dimmerswitch", "1.1.28573", "()"},
                {"18212397-8c4d-4373-8f59-c047b80994ac", "Worktop (L)", "P|I", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.2.245", "(off, 50.0%)"},
                {"b5fe0539-171c-4733-bf0b-244635a309be", "Back Bedroom Dimmer Pad Door", "SB",
                 "(none)", "", "", "On DimUp DimDown Off", 57, false, "hue_dimmerswitch",
                 "1.1.28573", "()"},
                {"0b4c9bdb-3f46-485b-8337-e5649c03b9e2", "Aquarium Light", "P", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.93.6", "(off)"},
                {"adeb3425-6a6b-49a0-8262-129126de7941", "Table Lamp A", "P|I|C", "K", "",
                 "2202-6535", std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "67.88.1",
                 "(off, 56.7%, k:2257)"},
                {"2cf59d54-8624-445f-9a01-aac19682b954", "Cabinet lights", "P|I", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.2.245", "(off, 72.8%)"},
                {"a0509519-3ecb-47d0-9183-25db1e4ea2b2", "Conservatory Wallplate Switch", "SB",
                 "(none)", "", "", "Button", 100, false, "", "1.0.3", "()"},
                {"8c5b05ba-b4f4-47b2-8ba0-fc44363192bc", "Front Bedroom Smart Button A", "SB",
                 "(none)", "", "", "Button", 100, false, "", "2.47.8", "()"},
                {"68ff07d0-6543-4967-9889-e0bc0bc16c31", "Kitchen Bay Dimmer Pad", "SB", "(none)",
                 "", "", "On DimUp DimDown Off", 77, false, "hue_dimmerswitch", "1.1.28573", "()"},
                {"d8da96f0-0637-40bc-a89d-65ac47bceb0a", "Table Lamp E", "P|I|C", "K", "",
                 "2202-6535", std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "1.93.11",
                 "(off, 56.7%, k:2257)"},
                {"96bec26d-d7c6-4c00-98cd-6f96733296a0", "Back Bedroom Dimmer Pad Bed", "SB",
                 "(none)", "", "", "On DimUp DimDown Off", 49, false, "hue_dimmerswitch",
                 "1.1.28573", "()"},
                {"7bf2175d-0bb8-48dc-a7b4-775d3af3dfc9", "Bay Window Lamp", "P|I|C", "XY|K", "B",
                 "2000-6535", std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "67.88.1",
                 "(off, 93.0%, xy:0.6367,0.3503)"},
                {"81d9a9d5-228c-45df-828e-0d224929b3d1", "Dining Room Dimmer Pad", "SB", "(none)",
                 "", "", "On DimUp DimDown Off", 100, false, "hue_dimmerswitch", "1.1.28573", "()"},
                {"37c25501-53e4-4e01-b1bb-2f5ee6e7e258", "Downlight 1", "P|I|C", "K", "",
                 "2202-6535", std::nullopt, std::nullopt, false, "", "1.88.1",
                 "(off, 55.1%, k:2257)"},
                {"78c2c794-7bdd-4a95-a7e8-4ee7b9af28bd", "Polar Bear Light", "P", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.93.6", "(off)"},
                {"346a2c5a-b736-497e-aed2-0dd7a7daff52", "Downlight 3", "P|I|C", "K", "",
                 "2202-6535", std::nullopt, std::nullopt, false, "", "1.88.1",
                 "(off, 55.1%, k:2257)"},
                {"9680e1fa-3b1d-4979-94ba-1a0a0e7a47b8", "Worktop (R)", "P|I", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.2.245", "(off, 50.0%)"},
                {"055f6ba3-0354-4765-b23e-287b505f2cd2", "Downlight 4", "P|I|C", "K", "",
                 "2202-6535", std::nullopt, std::nullopt, false, "", "1.88.1",
                 "(off, 54.7%, k:2257)"},
                {"56b560bc-a127-4634-8d80-9946104a4028", "Polar Bear Button", "SB", "(none)", "",
                 "", "Button", 30, false, "", "2.47.8", "()"},
                {"a1155885-4bbe-469f-83bb-f964f8e13e82", "Worktops Dimmer Pad Left", "SB", "(none)",
                 "", "", "On DimUp DimDown Off", 71, false, "hue_dimmerswitch", "1.1.28573", "()"},
                {"e130feac-3a5c-452e-a97d-5bca470783b3", "Worktops Dimmer Pad Right", "SB",
                 "(none)", "", "", "On DimUp DimDown Off", 71, false, "hue_dimmerswitch",
                 "1.1.28573", "()"},
                {"266759fc-aaac-4eea-af5d-f226a146c119", "Downlight 2", "P|I|C", "K", "",
                 "2202-6535", std::nullopt, std::nullopt, false, "", "1.88.1",
                 "(off, 54.7%, k:2257)"},
                {"e12b3d9c-0b23-4edd-a967-66f5b5cefa92", "Front  Bedroom Dimmer Pad Bed", "SB",
                 "(none)", "", "", "On DimUp DimDown Off", 63, false, "hue_dimmerswitch",
                 "1.1.28573", "()"},
                {"0d47bd3d-d82b-4a21-893c-299bff18e22a", "Table Lamp", "P|I", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.88.1", "(off, 100.0%)"},
                {"e0aafa22-59ab-4467-b603-632d92d2c15b", "Standard Lamp R", "P|I|C", "XY|K", "B",
                 "2000-6535", std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "67.88.1",
                 "(off, 56.7%, k:2257)"},
                {"f4c5c816-925b-4e22-a112-2b44a23f5613", "Philips hue", "(none)", "(none)", "", "",
                 std::nullopt, std::nullopt, false, "", "1.53.1953188020", "()"},
                {"7da8bcc7-6e69-46c4-a2e1-e0c2de8e2270", "Wall Lamp", "P|I|C", "K", "", "2202-6535",
                 std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "1.93.11",
                 "(off, 100.0%, k:2257)"},
                {"e41beec5-0340-4700-9094-8244f9a8ed0d", "Standard Lamp L", "P|I|C", "XY|K", "B",
                 "2000-6535", std::nullopt, std::nullopt, false, "hue_lightbulb_e27", "67.88.1",
                 "(off, 56.7%, k:2257)"},
                {"431026fb-298c-4726-8ce4-47450fea13c4", "Front Bedroom Dimmer Pad Door", "SB",
                 "(none)", "", "", "On DimUp DimDown Off", 70, false, "hue_dimmerswitch",
                 "1.1.28573", "()"},
                {"f78c5b4b-2f52-4bc3-8097-1ddf97949cc5", "Hall Alcove Wallplate Switch", "SB",
                 "(none)", "", "", "Button", 100, false, "", "1.0.3", "()"},
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// The files holding one kind each: what their resources decode to.
TEST(RecordedResources, SensorKindsDecode) {
  Resources button = fixtureResources({"openhab_button_report.json"});
  ASSERT_EQ(button.size(), 1u);
  const ResourceData& press = button.begin()->second;
  EXPECT_EQ(press.Type, "button");
  EXPECT_EQ(press.LegacyID, "/sensors/76");
  EXPECT_EQ(press.Owner, (ResourceLink{"00000000-0000-0000-0000-000000000000", "device"}));
  EXPECT_EQ(press.Button,
            (SensorButton{"long_release", *jsontools::ParseTime("2023-09-17T18:51:36.959Z")}));

  // The reports win over the deprecated members beside them, which lag behind.
  Resources motion = fixtureResources({"openhab_motion.json"});
  ASSERT_EQ(motion.size(), 1u);
  EXPECT_EQ(motion.begin()->second.Motion, (SensorMotion{true, true}));

  Resources temperature = fixtureResources({"openhab_temperature.json"});
  ASSERT_EQ(temperature.size(), 1u);
  EXPECT_EQ(temperature.begin()->second.Temperature, (SensorTemperature{23.34, true}));

  Resources buttons = fixtureResources({"openhab_button_last_event.json"});
  EXPECT_EQ(buttons.size(), 43u);
  int withEvent = 0;
  for (const auto& [id, data] : buttons) withEvent += data.Button.has_value();
  EXPECT_GT(withEvent, 0);
  EXPECT_LT(withEvent, 43);

  Resources power = fixtureResources({"openhab_device_power.json"});
  EXPECT_EQ(power.size(), 16u);
  EXPECT_EQ(power.at("695b7480-42bc-44cf-bd63-1911f98fee34").PowerState,
            (PowerState{"normal", 60}));

  Resources connectivity = fixtureResources({"openhab_zigbee_connectivity.json"});
  EXPECT_EQ(connectivity.size(), 35u);
  int issues = 0;
  for (const auto& [id, data] : connectivity) issues += data.Status == "connectivity_issue";
  EXPECT_EQ(issues, 1);
}

TEST(RecordedResources, LightsDecodeTheirColourModel) {
  Resources lights = fixtureResources({"openhab_light.json"});
  EXPECT_EQ(lights.size(), 18u);
  // A gamut-B colour lamp showing a colour: no mirek.
  const ResourceData& bay = lights.at("bcad47a0-3f1f-498c-a8aa-3cf389965219");
  ASSERT_TRUE(bay.Color);
  EXPECT_EQ(bay.Color->GamutType, "B");
  EXPECT_EQ(bay.Color->Gamut, (color::Gamut{"", {0.675, 0.322}, {0.409, 0.518}, {0.167, 0.04}}));
  ASSERT_TRUE(bay.ColorTemperature);
  EXPECT_FALSE(bay.ColorTemperature->Mirek);
  EXPECT_EQ(bay.ColorTemperature->MirekSchema, (LightCTMirekSchema{500, 153}));

  Resources bridge2022 = fixtureResources({"aiohue_v2_resources_2022.json"});
  const ResourceData& bloom = bridge2022.at("74a45fee-1b3d-4553-b5ab-040da8a10cfd");
  EXPECT_EQ(bloom.Color->Gamut,
            (color::Gamut{"", {0.704, 0.296}, {0.2151, 0.7106}, {0.138, 0.08}}));
  EXPECT_FALSE(bloom.ColorTemperature);
  EXPECT_EQ(bloom.Mode, "normal");
  EXPECT_EQ(bloom.Dynamics->StatusValues, (std::vector<std::string>{"none", "dynamic_palette"}));
  EXPECT_EQ(bloom.Alert->ActionValues, std::vector<std::string>{"breathe"});
  // The plug: power only.
  const ResourceData& plug = bridge2022.at("7697ac8a-25aa-4576-bb40-0036c0db15b9");
  EXPECT_TRUE(plug.Power);
  EXPECT_FALSE(plug.Dimming);
  EXPECT_FALSE(plug.Color);
}

// Both recorded stream events, merged into the bridge they came from.
TEST(RecordedResources, StreamEventsPatchTheirResources) {
  Resources resources = fixtureResources(
      {"openhab_device.json", "openhab_light.json", "openhab_button_last_event.json"});
  auto updates =
      DecodeSSEData(testsupport::ReadFixture("hue/openhab_eventstream_events.json").value());
  ASSERT_TRUE(updates) << updates.error().Text();
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].ID, "dba95b8a-e763-4667-a667-a10cd8ba5b3e");
  EXPECT_EQ((*updates)[0].Type, "update");
  EXPECT_EQ((*updates)[0].Data.size(), 9u);
  EXPECT_EQ((*updates)[1].Data.size(), 1u);
  // "creationtime" as the bridge spells it.
  EXPECT_EQ((*updates)[0].CreationTime.time_since_epoch(), std::chrono::seconds(1666094565));

  const std::string lampE = "d8da96f0-0637-40bc-a89d-65ac47bceb0a";
  const std::string lampELight = "09837085-7c06-45e1-92de-a2fa76dbbccb";
  const std::string doorButton = "eb2c07bc-1d09-4096-a044-dec29b40619a";
  ResourceData& light = resources.at(lampELight);
  light = light.WithPatch(resource(R"({"id":"x","type":"light","on":{"on":true}})"));
  const ResourceData before = light;
  EXPECT_EQ(resources.at(lampE).GenerateState(resources).Power, true);
  EXPECT_FALSE(resources.at(doorButton).Button);

  for (const SSEUpdate& update : *updates) {
    for (const ResourceData& patch : update.Data) {
      auto it = resources.find(patch.ID);
      if (it != resources.end()) it->second = it->second.WithPatch(patch);
    }
  }
  EXPECT_EQ(resources.at(lampE).GenerateState(resources).Power, false);
  ResourceData expected = before;
  expected.Power = LightPower{false};
  EXPECT_EQ(resources.at(lampELight), expected);
  EXPECT_EQ(resources.at(doorButton).Button, (SensorButton{"short_release", std::nullopt}));
}

// A device with one light of the given members, and the light itself.
Resources lampWith(std::string_view lightMembers) {
  return resourcesOf({
      R"({"id":"dev","type":"device","metadata":{"name":"Lamp","archetype":"sultan_bulb"},
          "services":[{"rid":"zc","rtype":"zigbee_connectivity"},{"rid":"l1","rtype":"light"}]})",
      fmt::format(R"({{"id":"l1","type":"light","owner":{{"rid":"dev","rtype":"device"}}{}}})",
                  lightMembers),
  });
}

constexpr std::string_view kGamutC =
    R"("gamut":{"red":{"x":0.6915,"y":0.3083},"green":{"x":0.17,"y":0.7},"blue":{"x":0.1532,"y":0.0475}},"gamut_type":"C")";

std::string colorLight(std::string_view mirek) {
  return fmt::format(
      R"(,"on":{{"on":true}},"dimming":{{"brightness":40}},"color":{{"xy":{{"x":0.4,"y":0.3}},{}}},
         "color_temperature":{{"mirek":{},"mirek_schema":{{"mirek_minimum":153,"mirek_maximum":500}}}})",
      kGamutC, mirek);
}

TEST(DeviceState, ColourShowsAsKelvinOnlyWhileTheLightReportsAMirek) {
  Resources resources = lampWith(colorLight("null"));
  device::State state = resources.at("dev").GenerateState(resources);
  EXPECT_EQ(state.String(), "(on, 40.0%, xy:0.4000,0.3000)");
  resources = lampWith(colorLight("250"));
  EXPECT_EQ(resources.at("dev").GenerateState(resources).String(), "(on, 40.0%, k:4000)");
  // A zero mirek cannot be shown as Kelvin; the colour stands.
  resources = lampWith(colorLight("0"));
  EXPECT_EQ(resources.at("dev").GenerateState(resources).Color->Kind(), "xy");
}

TEST(DeviceState, KelvinRangeFromTheMirekSchema) {
  struct Case {
    const char* schema;
    std::optional<events::KelvinRange> range;
  } cases[] = {
      {R"({"mirek_minimum":153,"mirek_maximum":500})", events::KelvinRange{2000, 6535}},
      {R"({"mirek_minimum":153,"mirek_maximum":454})", events::KelvinRange{2202, 6535}},
      {R"({"mirek_minimum":0,"mirek_maximum":500})", std::nullopt},
      {R"({"mirek_minimum":153,"mirek_maximum":0})", std::nullopt},
  };
  for (const Case& c : cases) {
    Resources resources = lampWith(
        fmt::format(R"(,"color_temperature":{{"mirek":300,"mirek_schema":{}}})", c.schema));
    auto [state, metadata] = resources.at("dev").GenerateEvent("h", resources);
    EXPECT_EQ(state.ColorKelvinRange, c.range) << c.schema;
    EXPECT_EQ(state.SupportFlags.String(), "C");
    EXPECT_EQ(state.ColorFlags.String(), "K");
    EXPECT_EQ(metadata.Icon, "");  // the icon comes from the product data, which is absent
  }
}

TEST(DeviceState, ServicesAddFlagsButtonsBatteryAndReachability) {
  auto device = [](std::string_view services, std::initializer_list<std::string_view> extra) {
    Resources resources = resourcesOf(extra);
    ResourceData dev = resource(fmt::format(
        R"({{"id":"dev","type":"device","metadata":{{"name":"S"}},"services":[{}],
             "product_data":{{"product_archetype":"unknown_archetype","product_name":"Hue dimmer switch","software_version":"1.2"}}}})",
        services));
    return dev.GenerateEvent("h", resources);
  };
  auto buttons = [](int n) {
    std::string links;
    for (int i = 0; i < n; ++i) {
      links += fmt::format(
          R"({}{{"rid":"b{}","rtype":"button"}},{{"rid":"zc","rtype":"zigbee_connectivity"}})",
          i ? "," : "", i);
    }
    return links;
  };
  std::vector<std::string> buttonResources;
  for (int i = 0; i < 5; ++i)
    buttonResources.push_back(fmt::format(R"({{"id":"b{}","type":"button"}})", i));
  auto withButtons = [&](int n) {
    Resources resources;
    for (const auto& json : buttonResources) {
      ResourceData b = resource(json);
      std::string id = b.ID;
      resources.emplace(id, b);
    }
    resources.emplace("zc",
                      resource(R"({"id":"zc","type":"zigbee_connectivity","status":"connected"})"));
    ResourceData dev = resource(fmt::format(
        R"({{"id":"dev","type":"device","metadata":{{"name":"S"}},"services":[{}]}})", buttons(n)));
    return dev.GenerateEvent("h", resources).first;
  };
  EXPECT_EQ(withButtons(4).Buttons, (std::vector<std::string>{"On", "DimUp", "DimDown", "Off"}));
  EXPECT_EQ(withButtons(2).Buttons, (std::vector<std::string>{"Button1", "Button2"}));
  EXPECT_EQ(withButtons(1).Buttons, (std::vector<std::string>{"Button"}));
  EXPECT_EQ(withButtons(3).Buttons, (std::vector<std::string>{"Button1", "Button2", "Button3"}));
  EXPECT_FALSE(withButtons(0).Buttons);
  EXPECT_EQ(withButtons(2).SupportFlags.String(), "SB");
  EXPECT_FALSE(withButtons(2).Unreachable);

  auto [sensor, metadata] = device(
      R"({"rid":"m","rtype":"motion"},{"rid":"t","rtype":"temperature"},{"rid":"p","rtype":"device_power"},
         {"rid":"zc","rtype":"zigbee_connectivity"},{"rid":"gone","rtype":"button"})",
      {R"({"id":"m","type":"motion","motion":{"motion":false,"motion_valid":true}})",
       R"({"id":"t","type":"temperature","temperature":{"temperature":20,"temperature_valid":true}})",
       R"({"id":"p","type":"device_power","power_state":{"battery_level":99.9,"battery_state":"normal"}})",
       R"({"id":"zc","type":"zigbee_connectivity","status":"connectivity_issue"})"});
  EXPECT_EQ(sensor.SupportFlags.String(), "ST|SP");
  EXPECT_EQ(sensor.BatteryPercentage, 99);
  EXPECT_TRUE(sensor.Unreachable);
  EXPECT_FALSE(sensor.Buttons);  // the button service is not among the resources
  EXPECT_EQ(metadata.Icon, "hue_dimmerswitch");
  EXPECT_EQ(metadata.FirmwareVersion, "1.2");
}

TEST(DeviceState, IconsByProductArchetype) {
  struct Case {
    const char* archetype;
    const char* product;
    const char* icon;
  } cases[] = {
      {"hue_go", "Hue Go", "hue_go"},
      {"hue_play", "Hue Play", "hue_playbar"},
      {"hue_signe", "Signe", "hue_signe"},
      {"candle_bulb", "Hue candle", "hue_lightbulb_e14"},
      {"sultan_bulb", "Hue bulb", "hue_lightbulb_e27"},
      {"unknown_archetype", "Hue dimmer switch", "hue_dimmerswitch"},
      {"unknown_archetype", "Hue motion sensor", "hue_motionsensor"},
      {"unknown_archetype", "Hue tap dial switch", ""},
      {"floor_shade", "Hue color floor", ""},
  };
  for (const Case& c : cases) {
    ResourceData dev = resource(fmt::format(
        R"({{"id":"d","type":"device","product_data":{{"product_archetype":"{}","product_name":"{}"}}}})",
        c.archetype, c.product));
    EXPECT_EQ(dev.GenerateEvent("h", {}).second.Icon, c.icon) << c.archetype << " " << c.product;
  }
}

TEST(FixState, KelvinIsClampedThroughMirek) {
  Resources resources = lampWith(colorLight("null"));
  const ResourceData& dev = resources.at("dev");
  struct Case {
    std::int64_t requested;
    std::int64_t fixed;
  } cases[] = {{10'000, 6535}, {1'000, 2000}, {2700, 2702}, {4000, 4000}};
  for (const Case& c : cases) {
    device::State state;
    state.Color.emplace();
    state.Color->SetK(c.requested);
    EXPECT_EQ(dev.FixState(state, resources).Color->K, c.fixed) << c.requested;
  }
  // An inverted schema: the maximum wins.
  resources = lampWith(
      R"(,"color_temperature":{"mirek_schema":{"mirek_minimum":400,"mirek_maximum":200}})");
  device::State warm;
  warm.Color.emplace();
  warm.Color->SetK(2000);
  EXPECT_EQ(resources.at("dev").FixState(warm, resources).Color->K, 5000);
}

TEST(FixState, ColoursAreFittedIntoTheGamutOrDropped) {
  device::State red;
  red.Power = true;
  red.Intensity = 0.5;
  red.Temperature = 21;
  red.Color = *color::Parse("rgb:1,0,0");
  device::State white = red;
  white.Color = *color::Parse("k:2700");

  Resources colourOnly = lampWith(fmt::format(
      R"(,"on":{{"on":false}},"dimming":{{"brightness":1}},"color":{{"xy":{{"x":0.3,"y":0.3}},{}}})",
      kGamutC));
  const ResourceData& colourLamp = colourOnly.at("dev");
  device::State fitted = colourLamp.FixState(red, colourOnly);
  color::Gamut gamutC{"", {0.6915, 0.3083}, {0.17, 0.7}, {0.1532, 0.0475}};
  ASSERT_TRUE(fitted.Color);
  EXPECT_EQ(fitted.Color->Kind(), "xy");
  EXPECT_EQ(*fitted.Color->XY, gamutC.Conform(*red.Color->ToXY()->XY));
  EXPECT_TRUE(gamutC.Contains(*fitted.Color->XY));
  EXPECT_EQ(fitted.Power, true);
  EXPECT_EQ(fitted.Intensity, 0.5);
  EXPECT_FALSE(fitted.Temperature);
  // No white temperature on a colour-only light; power and intensity stay.
  device::State noWhite = colourLamp.FixState(white, colourOnly);
  EXPECT_FALSE(noWhite.Color);
  EXPECT_EQ(noWhite.Power, true);

  Resources whiteOnly = lampWith(
      R"(,"on":{"on":true},"color_temperature":{"mirek":300,"mirek_schema":{"mirek_minimum":153,"mirek_maximum":454}})");
  device::State noColour = whiteOnly.at("dev").FixState(red, whiteOnly);
  EXPECT_FALSE(noColour.Color);
  EXPECT_EQ(noColour.Power, true);
  EXPECT_FALSE(noColour.Intensity);  // no dimming
  EXPECT_EQ(whiteOnly.at("dev").FixState(white, whiteOnly).Color->K, 2702);

  // Without a light, or with its resource missing, nothing at all.
  ResourceData sensor =
      resource(R"({"id":"s","type":"device","services":[{"rid":"m","rtype":"motion"}]})");
  EXPECT_TRUE(sensor.FixState(red, {}).Empty());
  EXPECT_TRUE(colourLamp.FixState(red, {}).Empty());
}

TEST(Resources, WithPatchTakesOnlyWhatThePatchCarries) {
  Resources resources = lampWith(colorLight("250"));
  const ResourceData stored = resources.at("l1");

  ResourceData powered =
      stored.WithPatch(resource(R"({"id":"l1","type":"light","on":{"on":false}})"));
  ResourceData expected = stored;
  expected.Power = LightPower{false};
  EXPECT_EQ(powered, expected);
  EXPECT_EQ(stored, resources.at("l1"));  // the stored record itself is untouched

  ResourceData coloured = stored.WithPatch(resource(
      R"({"id":"l1","type":"other","owner":{"rid":"x","rtype":"room"},"color":{"xy":{"x":0.2,"y":0.1}},
          "color_temperature":{"mirek":null,"mirek_valid":false}})"));
  expected = stored;
  expected.Color->XY = {0.2, 0.1};
  expected.ColorTemperature->Mirek.reset();  // schema and validity stay
  EXPECT_EQ(coloured, expected);

  // A colour for a light that had none is taken as it comes.
  ResourceData plain = resource(R"({"id":"p","type":"light"})");
  EXPECT_EQ(
      plain.WithPatch(resource(R"({"id":"p","type":"light","color":{"xy":{"x":0.2,"y":0.1}}})"))
          .Color->XY,
      (color::XY{0.2, 0.1}));
}

TEST(Resources, WithUpdateShowsTheLightAfterTheUpdate) {
  Resources resources = lampWith(colorLight("250"));
  const ResourceData& light = resources.at("l1");
  ResourceUpdate update;
  update.Name = "Desk";
  update.Power = false;
  update.ColorXY = color::XY{0.25, 0.2};
  update.Brightness = 75;
  update.TransitionDuration = std::chrono::milliseconds(400);
  ResourceData after = light.WithUpdate(update);
  EXPECT_EQ(after.Metadata.Name, "Desk");
  EXPECT_EQ(after.Power, LightPower{false});
  EXPECT_EQ(after.Color->XY, (color::XY{0.25, 0.2}));
  EXPECT_EQ(after.Color->Gamut, light.Color->Gamut);
  EXPECT_FALSE(after.ColorTemperature->Mirek);
  EXPECT_EQ(after.Dimming, LightDimming{75});
  ResourceUpdate mirek;
  mirek.Mirek = 300;
  EXPECT_EQ(light.WithUpdate(mirek).ColorTemperature->Mirek, 300);
  EXPECT_EQ(light.WithUpdate(mirek).ColorTemperature->MirekSchema,
            light.ColorTemperature->MirekSchema);
}

TEST(Resources, ServiceLookups) {
  ResourceData dimmer = resource(R"({"id":"d","type":"device","services":[
      {"rid":"b1","rtype":"button"},{"rid":"p","rtype":"device_power"},{"rid":"b2","rtype":"button"},
      {"rid":"z","rtype":"zigbee_connectivity"},{"rid":"b3","rtype":"button"},{"rid":"b4","rtype":"button"}]})");
  EXPECT_EQ(dimmer.ServiceIndex("button", "b1"), 0);
  EXPECT_EQ(dimmer.ServiceIndex("button", "b3"), 2);
  EXPECT_EQ(dimmer.ServiceIndex("button", "b4"), 3);
  EXPECT_EQ(dimmer.ServiceIndex("button", "nope"), -1);
  EXPECT_EQ(dimmer.ServiceID("button"), "b1");
  EXPECT_EQ(dimmer.ServiceID("device_power"), "p");
  EXPECT_FALSE(dimmer.ServiceID("light"));
  EXPECT_EQ((ResourceLink{"abc", "light"}.Path()), "/clip/v2/resource/light/abc");
}

TEST(Resources, DecodingIgnoresCaseAndMembersOfOtherShapes) {
  ResourceData data = resource(
      R"({"ID":"s","TYPE":"scene","Status":{"active":"inactive"},"metadata":{"name":"Relax"},
          "on":"not an object","dimming":{"brightness":10}})");
  EXPECT_EQ(data.ID, "s");
  EXPECT_EQ(data.Type, "scene");
  EXPECT_FALSE(data.Status);
  EXPECT_FALSE(data.Power);
  EXPECT_EQ(data.Metadata.Name, "Relax");
  EXPECT_EQ(data.Dimming, LightDimming{10});
  // Without a text ID the record is refused.
  ResourceData refused;
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"id":5,"type":"light"})"), refused));
}

TEST(ResourceUpdate, MarshalsFragmentsInTheirFixedOrder) {
  ResourceUpdate powerOn;
  powerOn.Power = true;
  powerOn.TransitionDuration = std::chrono::milliseconds(101);
  EXPECT_EQ(powerOn.MarshalJSON(), R"({"on":{"on":true},"dynamics":{"duration":100}})");
  EXPECT_EQ(ResourceUpdate{}.MarshalJSON(), "{}");

  ResourceUpdate colour;
  colour.Brightness = 50;
  colour.ColorXY = color::XY{0.3127, 0.329};
  EXPECT_EQ(colour.MarshalJSON(),
            R"({"color":{"xy":{"x":0.312700,"y":0.329000}},"dimming":{"brightness":50.000000}})");

  ResourceUpdate all;
  all.Name = R"(Desk "A")";
  all.Power = false;
  all.Mirek = 370;
  all.TransitionDuration = std::chrono::milliseconds(250);
  EXPECT_EQ(
      all.MarshalJSON(),
      R"({"metadata":{"name":"Desk \"A\""},"on":{"on":false},"color_temperature":{"mirek":370},"dynamics":{"duration":200}})");
}

TEST(ResourceUpdate, SplitsIntoOneUpdatePerField) {
  ResourceUpdate update;
  update.Power = true;
  update.Brightness = 20;
  update.Mirek = 300;
  update.TransitionDuration = std::chrono::milliseconds(101);
  std::vector<ResourceUpdate> parts = update.Split();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].MarshalJSON(), R"({"on":{"on":true},"dynamics":{"duration":100}})");
  EXPECT_EQ(parts[1].MarshalJSON(),
            R"({"dimming":{"brightness":20.000000},"dynamics":{"duration":100}})");
  EXPECT_EQ(parts[2].MarshalJSON(),
            R"({"color_temperature":{"mirek":300},"dynamics":{"duration":100}})");
  EXPECT_TRUE(ResourceUpdate{}.Split().empty());
}

}  // namespace
}  // namespace quorbel::hue
