#include "services/mqttbridge/home_assistant.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/trigger_events.h"
#include "services/hub/hub_kind.h"

namespace quorbel::mqttbridge {
namespace {

using nlohmann::json;

constexpr std::string_view kRoomAlias = "quorbel:room:";

std::string_view manufacturerOf(std::string_view id) {
  if (id.starts_with("hue:")) return "Signify";
  if (id.starts_with("nanoleaf:")) return "Nanoleaf";
  if (id.starts_with("tradfri:")) return "IKEA";
  return "";
}

std::string identifier(const Topics& topics, std::string_view id) {
  return topics.Prefix() + ":" + std::string(id);
}

std::string displayName(const uistate::Device& device) {
  if (!device.Name.empty()) return device.Name;
  if (device.HWState && !device.HWState->InternalName.empty()) return device.HWState->InternalName;
  return device.ID;
}

std::string roomOf(const uistate::Device& device) {
  for (const std::string& alias : device.Aliases) {
    if (alias.starts_with(kRoomAlias)) return alias.substr(kRoomAlias.size());
  }
  return "";
}

bool reachable(const uistate::Device& device) {
  return device.HWState && !device.HWState->Unreachable && !device.HWState->Stale;
}

json deviceBlock(const Topics& topics, const uistate::Device& device, const uistate::Data& data) {
  json block = {{"identifiers", json::array({identifier(topics, device.ID)})},
                {"name", displayName(device)}};
  if (const auto manufacturer = manufacturerOf(device.ID); !manufacturer.empty())
    block["manufacturer"] = manufacturer;
  if (device.HWState && !device.HWState->InternalName.empty())
    block["model"] = device.HWState->InternalName;
  if (device.HWMetadata) {
    if (!device.HWMetadata->FirmwareVersion.empty())
      block["sw_version"] = device.HWMetadata->FirmwareVersion;
    if (!device.HWMetadata->SerialNumber.empty())
      block["serial_number"] = device.HWMetadata->SerialNumber;
  }
  if (const std::string hub = HubOf(data, device.ID); !hub.empty())
    block["via_device"] = identifier(topics, hub);
  if (const std::string room = roomOf(device); !room.empty()) block["suggested_area"] = room;
  return block;
}

// Online while the server is, and while the hub says the device answers.
json availability(const Topics& topics, const uistate::Device& device) {
  return json::array(
      {{{"topic", topics.Status()}},
       {{"topic", topics.DeviceState(device.ID)},
        {"value_template", "{{ 'online' if value_json.reachable else 'offline' }}"}}});
}

// What every entity of the device shares.
json entity(const Topics& topics, const uistate::Device& device, const uistate::Data& data,
            std::string_view kind, json name) {
  return {{"name", std::move(name)},
          {"unique_id", ObjectID(identifier(topics, device.ID)) + "_" + std::string(kind)},
          {"availability", availability(topics, device)},
          {"availability_mode", "all"},
          {"device", deviceBlock(topics, device, data)}};
}

Retained config(const Topics& topics, std::string_view component, const uistate::Device& device,
                std::string_view kind, const json& payload) {
  return {topics.Discovery(component, ObjectID(device.ID) + "_" + std::string(kind)),
          payload.dump()};
}

json lightConfig(const Topics& topics, const uistate::Device& device, const uistate::Data& data,
                 const Capabilities& can) {
  json light = entity(topics, device, data, "light", nullptr);
  light["schema"] = "json";
  light["state_topic"] = topics.DeviceState(device.ID);
  light["command_topic"] = topics.DeviceSet(device.ID);
  light["brightness"] = can.brightness;
  json modes = json::array();
  if (can.color) modes.push_back("xy");
  if (can.whites) modes.push_back("color_temp");
  if (modes.empty()) modes.push_back(can.brightness ? "brightness" : "onoff");
  light["supported_color_modes"] = modes;
  if (can.whites) {
    light["color_temp_kelvin"] = true;
    light["min_kelvin"] = can.kelvin.Min;
    light["max_kelvin"] = can.kelvin.Max;
  }
  return light;
}

}  // namespace

// Nanoleaf panels: their colours are streamed and never reported back, so what they were asked
// is the best picture of what they show (the web UI says the same of them).
bool LacksFeedback(std::string_view id) {
  return id.starts_with("nanoleaf:") && std::count(id.begin(), id.end(), ':') >= 2;
}

std::string HubOf(const uistate::Data& data, std::string_view deviceID) {
  std::string found;
  for (const auto& [id, hub] : data.Hubs) {
    if (id != deviceID && hub::BelongsTo(deviceID, id) && id.size() > found.size()) found = id;
  }
  return found;
}

Capabilities CapabilitiesOf(const uistate::Device& device) {
  Capabilities can;
  if (!device.HWState) return can;
  const events::HardwareState& report = *device.HWState;
  using device::SupportFlags;
  can.light = report.SupportFlags.HasAny(SupportFlags::Power | SupportFlags::Intensity |
                                         SupportFlags::Color);
  can.brightness = report.SupportFlags.HasAny(SupportFlags::Intensity);
  if (report.SupportFlags.HasAny(SupportFlags::Color)) {
    can.color = report.ColorFlags.IsColor();
    can.whites = report.ColorFlags.IsWarmWhite();
  }
  if (report.ColorKelvinRange) can.kelvin = *report.ColorKelvinRange;
  if (report.SupportFlags.HasAny(SupportFlags::SensorButtons) && report.Buttons)
    can.buttons = *report.Buttons;
  can.temperature = report.SupportFlags.HasAny(SupportFlags::SensorTemperature);
  can.motion = report.SupportFlags.HasAny(SupportFlags::SensorPresence);
  return can;
}

std::string StatePayload(const uistate::Device& device) {
  json state = json::object();
  const Capabilities can = CapabilitiesOf(device);
  if (can.light) {
    std::optional<device::State> shown;
    if (device.HWState) shown = device.HWState->State;
    if (LacksFeedback(device.ID) && device.DesiredState) shown = device.DesiredState;
    state["state"] = nullptr;
    if (shown && shown->Power) state["state"] = *shown->Power ? "ON" : "OFF";
    if (shown && shown->Intensity && can.brightness) {
      state["brightness"] = std::clamp(std::lround(*shown->Intensity * 255), 0L, 255L);
    }
    // Always one of the modes the config names: a lamp of colours or whites whose colour is not
    // known yet says none.
    std::string mode;
    if (!can.color && !can.whites) mode = can.brightness ? "brightness" : "onoff";
    if (shown && shown->Color) {
      if (auto xy = shown->Color->ToXY()) {
        const color::XY rounded = xy->XY->Round();
        state["color"] = {{"x", rounded.X}, {"y", rounded.Y}};
        if (can.color) mode = "xy";
      }
      if (shown->Color->K && can.whites) {
        state["color_temp"] = *shown->Color->K;
        mode = "color_temp";
      }
    }
    if (!mode.empty()) state["color_mode"] = mode;
  }
  if (can.temperature && device.Sensors.Temperature) {
    state["temperature"] = *device.Sensors.Temperature;
  }
  if (can.motion && device.Sensors.LastMotion) {
    // The hub reports motion as it starts and then how long ago it was.
    state["motion"] = *device.Sensors.LastMotion < 1 ? "ON" : "OFF";
  }
  if (device.HWState && device.HWState->BatteryPercentage) {
    state["battery"] = *device.HWState->BatteryPercentage;
  }
  state["reachable"] = reachable(device);
  return state.dump();
}

std::string EventPayload(const events::ButtonPressed& pressed) {
  json event = {{"event_type", pressed.Name}};
  if (!pressed.SwipedID.empty()) event["swiped_from"] = pressed.SwipedID;
  return event.dump();
}

std::string HubStatePayload(const uistate::Hub& hub) {
  return json{{"state", hub.State},
              {"connected", hub.State == uistate::kHubConnected ? "ON" : "OFF"},
              {"error", hub.Error}}
      .dump();
}

std::vector<Retained> DeviceDiscovery(const Topics& topics, const uistate::Device& device,
                                      const uistate::Data& data) {
  std::vector<Retained> configs;
  const Capabilities can = CapabilitiesOf(device);
  if (can.light) {
    configs.push_back(
        config(topics, "light", device, "light", lightConfig(topics, device, data, can)));
  }
  if (!can.buttons.empty()) {
    json buttons = entity(topics, device, data, "button", "Button");
    buttons["state_topic"] = topics.DeviceEvent(device.ID);
    buttons["event_types"] = can.buttons;
    buttons["device_class"] = "button";
    configs.push_back(config(topics, "event", device, "button", buttons));
    // The same presses as device triggers, for automations that start from the device.
    for (const std::string& name : can.buttons) {
      const json trigger = {{"automation_type", "trigger"},
                            {"type", "button_short_press"},
                            {"subtype", name},
                            {"topic", topics.DeviceEvent(device.ID)},
                            {"value_template", "{{ value_json.event_type }}"},
                            {"payload", name},
                            {"device", deviceBlock(topics, device, data)}};
      configs.push_back(
          config(topics, "device_automation", device, "button_" + ObjectID(name), trigger));
    }
  }
  // The sensors read their values from the device's state.
  auto sensor = [&](std::string_view kind, std::string_view name, std::string_view value,
                    std::string_view deviceClass) {
    json entry = entity(topics, device, data, kind, name);
    entry["state_topic"] = topics.DeviceState(device.ID);
    entry["value_template"] = fmt::format("{{{{ value_json.{} }}}}", value);
    entry["device_class"] = deviceClass;
    return entry;
  };
  if (can.temperature) {
    json temperature = sensor("temperature", "Temperature", "temperature", "temperature");
    temperature["unit_of_measurement"] = "°C";
    temperature["state_class"] = "measurement";
    configs.push_back(config(topics, "sensor", device, "temperature", temperature));
  }
  if (can.motion) {
    json motion = sensor("motion", "Motion", "motion", "motion");
    motion["payload_on"] = "ON";
    motion["payload_off"] = "OFF";
    configs.push_back(config(topics, "binary_sensor", device, "motion", motion));
  }
  return configs;
}

std::vector<Retained> HubDiscovery(const Topics& topics, const uistate::Hub& hub) {
  json device = {{"identifiers", json::array({identifier(topics, hub.ID)})}, {"name", hub.ID}};
  if (const auto manufacturer = manufacturerOf(hub.ID); !manufacturer.empty())
    device["manufacturer"] = manufacturer;
  const json connection = {{"name", "Connection"},
                           {"unique_id", ObjectID(identifier(topics, hub.ID)) + "_connection"},
                           {"state_topic", topics.HubState(hub.ID)},
                           {"value_template", "{{ value_json.connected }}"},
                           {"payload_on", "ON"},
                           {"payload_off", "OFF"},
                           {"device_class", "connectivity"},
                           {"entity_category", "diagnostic"},
                           {"availability_topic", topics.Status()},
                           {"device", device}};
  return {{topics.Discovery("binary_sensor", ObjectID(hub.ID) + "_connection"), connection.dump()}};
}

}  // namespace quorbel::mqttbridge
