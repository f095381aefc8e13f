#include "services/mqttbridge/home_assistant.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "events/trigger_events.h"
#include "services/mqttbridge/discovery_schema.h"

namespace quorbel::mqttbridge {
namespace {

using device::ColorFlags;
using device::SupportFlags;
using nlohmann::json;

constexpr const char* kHub = "hue:10.0.0.2";

device::State shows(std::optional<bool> power, std::optional<double> intensity = std::nullopt,
                    std::optional<color::Color> color = std::nullopt) {
  device::State state;
  state.Power = power;
  state.Intensity = intensity;
  state.Color = color;
  return state;
}

// A small home: a colour lamp with whites, a white lamp, a plug, a dimmer, a motion sensor with a
// thermometer, all behind one bridge, and a Nanoleaf panel.
struct Home {
  uistate::Data data;

  uistate::Device& add(const std::string& id, SupportFlags support, ColorFlags colors,
                       device::State state) {
    auto report = std::make_shared<events::HardwareState>();
    report->ID = id;
    report->InternalName = id.substr(id.rfind(':') + 1);
    report->SupportFlags = support;
    report->ColorFlags = colors;
    report->State = state;
    auto record = std::make_shared<uistate::Device>();
    record->ID = id;
    record->Name = report->InternalName;
    record->HWState = std::move(report);
    data.Devices[id] = record;
    return const_cast<uistate::Device&>(*record);
  }
  const events::HardwareState& report(const std::string& id) { return *data.Devices[id]->HWState; }
  events::HardwareState& writable(const std::string& id) {
    return const_cast<events::HardwareState&>(report(id));
  }

  Home() {
    data.Hubs[kHub] = std::make_shared<uistate::Hub>(
        uistate::Hub{.ID = kHub, .Driver = "hue", .State = std::string(uistate::kHubConnected)});
    const auto light = SupportFlags::Power | SupportFlags::Intensity | SupportFlags::Color;
    uistate::Device& lamp = add("hue:10.0.0.2:lamp", light, ColorFlags::XY | ColorFlags::K,
                                shows(true, 0.5, color::Color{.XY = color::XY{0.5614, 0.4058}}));
    lamp.Name = "Floor lamp";
    lamp.Aliases = {"quorbel:name:Floor lamp", "quorbel:room:Living room"};
    add("hue:10.0.0.2:white", light, ColorFlags::K, shows(true, 1, color::Color{.K = 2700}));
    writable("hue:10.0.0.2:white").ColorKelvinRange = events::KelvinRange{2202, 6535};
    add("hue:10.0.0.2:plug", SupportFlags::Power, ColorFlags{}, shows(false));
    add("hue:10.0.0.2:dimmer", SupportFlags::SensorButtons, ColorFlags{}, shows(std::nullopt));
    writable("hue:10.0.0.2:dimmer").Buttons =
        std::vector<std::string>{"On", "DimUp", "DimDown", "Off"};
    uistate::Device& motion =
        add("hue:10.0.0.2:motion", SupportFlags::SensorPresence | SupportFlags::SensorTemperature,
            ColorFlags{}, shows(std::nullopt));
    motion.Sensors = {.LastMotion = 0.0, .Temperature = 18.14};
    writable("hue:10.0.0.2:motion").BatteryPercentage = 80;
    uistate::Device& panel = add("nanoleaf:10.0.0.3:17", light, ColorFlags::RGB, shows(false));
    panel.DesiredState = shows(true, 1, color::Color{.RGB = color::RGB{0, 0, 1}});
  }
};

std::map<std::string, json> discovery(const Home& home, const std::string& id) {
  std::map<std::string, json> configs;
  for (const Retained& config :
       DeviceDiscovery(Topics("quorbel4"), *home.data.Devices.at(id), home.data)) {
    configs[config.topic] = json::parse(config.payload);
  }
  return configs;
}

// The component of a discovery topic: homeassistant/<component>/<node>/<object>/config.
std::string componentOf(const std::string& topic) {
  const auto start = topic.find('/') + 1;
  return topic.substr(start, topic.find('/', start) - start);
}

TEST(HomeAssistant, EveryDeviceGetsTheEntitiesOfWhatItCanDoGroupedUnderItsHub) {
  Home home;
  std::map<std::string, std::size_t> components;
  for (const auto& [id, device] : home.data.Devices) {
    for (const auto& [topic, config] : discovery(home, id)) {
      const std::string component = componentOf(topic);
      ++components[component];
      EXPECT_EQ(DiscoveryProblems(component, config), std::vector<std::string>{})
          << topic << " " << config.dump();
      if (id.starts_with("hue:")) {
        EXPECT_EQ(config["device"]["via_device"], "quorbel4:hue:10.0.0.2") << topic;
      }
    }
  }
  EXPECT_EQ(components, (std::map<std::string, std::size_t>{{"binary_sensor", 1},
                                                            {"device_automation", 4},
                                                            {"event", 1},
                                                            {"light", 4},
                                                            {"sensor", 1}}));

  const json lamp = discovery(home, "hue:10.0.0.2:lamp").begin()->second;
  EXPECT_EQ(lamp["supported_color_modes"], json::array({"xy", "color_temp"}));
  EXPECT_EQ(lamp["command_topic"], "quorbel4/device/hue:10.0.0.2:lamp/set");
  EXPECT_EQ(lamp["device"]["name"], "Floor lamp");
  EXPECT_EQ(lamp["device"]["suggested_area"], "Living room");
  const json white = discovery(home, "hue:10.0.0.2:white").begin()->second;
  EXPECT_EQ(white["supported_color_modes"], json::array({"color_temp"}));
  EXPECT_EQ(white["color_temp_kelvin"], true);
  EXPECT_EQ(white["min_kelvin"], 2202);
  EXPECT_EQ(white["max_kelvin"], 6535);
  EXPECT_EQ(discovery(home, "hue:10.0.0.2:plug").begin()->second["supported_color_modes"],
            json::array({"onoff"}));
  const auto dimmer = discovery(home, "hue:10.0.0.2:dimmer");
  const json& buttons =
      dimmer.at("homeassistant/event/quorbel4/hue_3a10_2e0_2e0_2e2_3adimmer_button/config");
  EXPECT_EQ(buttons["event_types"], json::array({"On", "DimUp", "DimDown", "Off"}));

  const auto hub = HubDiscovery(Topics("quorbel4"), *home.data.Hubs.at(kHub));
  ASSERT_EQ(hub.size(), 1u);
  const json connection = json::parse(hub[0].payload);
  EXPECT_EQ(DiscoveryProblems("binary_sensor", connection), std::vector<std::string>{});
  EXPECT_EQ(connection["device"]["identifiers"], json::array({"quorbel4:hue:10.0.0.2"}));
  EXPECT_EQ(connection["device_class"], "connectivity");
}

TEST(HomeAssistant, StatesSayWhatTheDevicesShowInTheJsonLightSchema) {
  Home home;
  home.writable("hue:10.0.0.2:plug").Unreachable = true;
  struct Case {
    const char* id;
    const char* state;
  } cases[] = {
      {"hue:10.0.0.2:lamp",
       R"({"state":"ON","brightness":128,"color_mode":"xy","color":{"x":0.5614,"y":0.4058},"reachable":true})"},
      {"hue:10.0.0.2:white",
       R"({"state":"ON","brightness":255,"color_mode":"color_temp","color_temp":2700,"color":{"x":0.4638,"y":0.4086},"reachable":true})"},
      {"hue:10.0.0.2:plug", R"({"state":"OFF","color_mode":"onoff","reachable":false})"},
      {"hue:10.0.0.2:motion",
       R"({"temperature":18.14,"motion":"ON","battery":80,"reachable":true})"},
      // Panels show what they were asked: their hub reports nothing back.
      {"nanoleaf:10.0.0.3:17",
       R"({"state":"ON","brightness":255,"color_mode":"xy","color":{"x":0.15,"y":0.06},"reachable":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::parse(StatePayload(*home.data.Devices.at(c.id))), json::parse(c.state)) << c.id;
  }
  // A colour lamp whose colour is not known names no colour mode, rather than one its config
  // does not offer.
  auto unknown = std::make_shared<uistate::Device>(*home.data.Devices.at("nanoleaf:10.0.0.3:17"));
  unknown->DesiredState.reset();
  EXPECT_EQ(json::parse(StatePayload(*unknown)),
            json::parse(R"({"state":"OFF","reachable":true})"));
  auto quiet = std::make_shared<uistate::Device>(*home.data.Devices.at("hue:10.0.0.2:motion"));
  quiet->Sensors.LastMotion = 31.5;
  EXPECT_EQ(json::parse(StatePayload(*quiet))["motion"], "OFF");

  events::ButtonPressed swipe("nanoleaf:10.0.0.3:17", "Touch");
  swipe.SwipedID = "nanoleaf:10.0.0.3:18";
  EXPECT_EQ(json::parse(EventPayload(swipe)),
            json::parse(R"({"event_type":"Touch","swiped_from":"nanoleaf:10.0.0.3:18"})"));
}

}  // namespace
}  // namespace quorbel::mqttbridge
