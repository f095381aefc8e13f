// Resources of the bridge recorded in tests/fixtures/hue/aiohue_v2_resources_2022.json, which the
// simulated bridge's home is seeded with: the devices and services the Hue tests act on.
#pragma once

namespace quorbel::testsupport::recordedhome {

// A gamut-C colour floor lamp (on, 46.85 %, xy 0.5614,0.4058, no mirek).
inline constexpr const char* kColorLamp = "0b216218-d811-4c95-8c55-bbcda50f9d50";
inline constexpr const char* kColorLampLight = "02cba059-9c2c-4d45-97e4-4f79b1bfbaa1";
inline constexpr const char* kColorLampConnectivity = "1987ba66-c21d-48d0-98fb-121d939a71f3";
// A gamut-C colour lightstrip.
inline constexpr const char* kLightstrip = "b9e76da7-ac22-476a-986d-e466e62e962f";
inline constexpr const char* kLightstripLight = "b3fe71ef-d0ef-48de-9355-d9e604377df0";
// A white-ambiance ceiling light (off, mirek 369, schema 153 to 454).
inline constexpr const char* kWhiteLamp = "60b849cc-a8b5-4034-8881-ed1cd560fd13";
inline constexpr const char* kWhiteLampLight = "3a6710fa-4474-4eba-b533-5e6e72968feb";
// A gamut-C colour gradient lightstrip.
inline constexpr const char* kGradientStrip = "1c8be0d5-a68b-45c2-8f56-530d13b0c128";
inline constexpr const char* kGradientStripLight = "8015b17f-8336-415b-966a-b364bd082397";
// An on/off plug light.
inline constexpr const char* kPlug = "fcdfab5d-8e04-4e9c-a999-7f92cb38c4fc";
inline constexpr const char* kPlugLight = "7697ac8a-25aa-4576-bb40-0036c0db15b9";
// A dimmer switch and its four buttons, in service order.
inline constexpr const char* kDimmer = "342daec9-391b-480b-abdd-87f1aa04ce3b";
inline constexpr const char* kDimmerButtons[] = {
    "f92aa267-1387-4f02-9950-210fb7ca1f5a", "7f1ab9f6-cc2b-4b40-9011-65e2af153f75",
    "b4edb2d6-55d0-47f4-bd43-7ae215ef1062", "40a810bf-3d22-4c56-9334-4a59a00768ab"};
// A motion sensor (no motion) with its temperature (18.14 °C).
inline constexpr const char* kMotionSensor = "2330b45d-6079-4c6e-bba6-1b68afb1a0d6";
inline constexpr const char* kMotion = "b6896534-016d-4052-8cb4-ef04454df62c";
inline constexpr const char* kTemperature = "66466e14-d2fa-4b96-b2a0-e10de9cd8b8b";
// A wall switch module with two buttons, in service order.
inline constexpr const char* kWallSwitch = "3ff06175-29e8-44a8-8fe7-af591b0025da";
inline constexpr const char* kWallSwitchButtons[] = {"c658d3d8-a013-4b81-8ac6-78b248537e70",
                                                     "be1eb834-bdf5-4d26-8fba-7b1feaa83a9d"};
// The grouped lights of the room (the white lamp and the plug) and of the zone (the colour
// lamp, the lightstrip and the gradient strip).
inline constexpr const char* kRoomGroup = "e937f8db-2f0e-49a0-936e-027e60e15b34";
inline constexpr const char* kZoneGroup = "f2416154-9607-43ab-a684-4453108a200e";
// The entertainment area of the colour lamp, the lightstrip and the gradient strip (its seven
// segments a channel each), "Entertainmentroom 1".
inline constexpr const char* kArea = "c14cf1cf-6c7a-4984-b8bb-c5b71aeb70fc";
// The bridge device and its zigbee connectivity.
inline constexpr const char* kBridgeDevice = "4a507550-8742-4087-8bf5-c2334f29891c";
inline constexpr const char* kBridgeConnectivity = "6c898412-ed25-4402-9807-a0c326616b0f";

// From the newer bridge of aiohue_v2_resources_2026_anonymized.json, which the home holds too: the
// motion of a room, of an area, and of a camera (and the camera device).
inline constexpr const char* kRoomMotion = "3689dff1-6574-d400-dbd9-47a1e6123f98";
inline constexpr const char* kAreaMotion = "4c6f72aa-faa0-486d-7b8f-99a88ce99455";
inline constexpr const char* kCameraMotion = "96ae542a-a350-c6c1-4475-4b5e0efdcdab";
inline constexpr const char* kCamera = "514657fc-8ddc-b29e-aa8f-10492d5fcd3e";

}  // namespace quorbel::testsupport::recordedhome
