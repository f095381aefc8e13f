// What the bridge tells Home Assistant (and every other MQTT client) about the home, from the UI
// state's picture of it: each device's state as a JSON object in Home Assistant's JSON light
// schema with the sensors' values beside it, a button press as an event, each hub's connection,
// and the discovery configs of the entities (a `light` with its colour modes and Kelvin range, an
// `event` and `device_automation` triggers for buttons, a temperature `sensor`, a motion
// `binary_sensor`, a connectivity `binary_sensor` for each hub), each device grouped under its hub
// by `via_device`.
//
// A lamp's state is what its hub reports; a device whose hub reports nothing back while it shows
// what it is sent (a Nanoleaf panel, whose colours are streamed) shows what it was last asked.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "events/hardware_events.h"
#include "services/mqttbridge/topics.h"
#include "services/uistate/data.h"

namespace quorbel::events {
struct ButtonPressed;
}

namespace quorbel::mqttbridge {

// Kelvin range of a white lamp that does not say its own.
inline constexpr events::KelvinRange kDefaultKelvinRange{2000, 6500};

// A retained message of the bridge's; an empty payload removes what the broker kept.
struct Retained {
  std::string topic;
  std::string payload;
};

// What a device offers Home Assistant; all false for a device without a hardware report.
struct Capabilities {
  bool light = false;
  bool brightness = false;
  bool color = false;   // xy colours
  bool whites = false;  // colour temperatures
  events::KelvinRange kelvin = kDefaultKelvinRange;
  std::vector<std::string> buttons;
  bool temperature = false;
  bool motion = false;

  bool Any() const { return light || !buttons.empty() || temperature || motion; }
};

Capabilities CapabilitiesOf(const uistate::Device& device);

// Whether the device's hub reports nothing back while it shows what it is sent (Nanoleaf panels,
// whose colours are streamed): its state is then what it was last asked.
bool LacksFeedback(std::string_view id);

// {"state": "ON" | "OFF" | null, "brightness": 0-255, "color_mode": "xy" | "color_temp" |
// "brightness" | "onoff" (always one the light's config names), "color": {"x", "y"},
// "color_temp": Kelvin} for a light, each as far as known; "temperature" (°C) and "motion" ("ON" |
// "OFF") for sensors; "battery" (%) where known; and always "reachable".
std::string StatePayload(const uistate::Device& device);

// {"event_type": the button's name} and, for a swipe, "swiped_from": the panel where it began.
std::string EventPayload(const events::ButtonPressed& pressed);

// {"state": the hub's state text, "connected": "ON" | "OFF", "error": its last error}
std::string HubStatePayload(const uistate::Hub& hub);

// The device's discovery configs, none for a device without capabilities.
std::vector<Retained> DeviceDiscovery(const Topics& topics, const uistate::Device& device,
                                      const uistate::Data& data);
std::vector<Retained> HubDiscovery(const Topics& topics, const uistate::Hub& hub);

// The hub a device ID belongs to, among those the picture holds; empty when none.
std::string HubOf(const uistate::Data& data, std::string_view deviceID);

}  // namespace quorbel::mqttbridge
