// Home Assistant's documented schema for the MQTT discovery configs the bridge publishes (light
// with the JSON schema, event, device_automation trigger, sensor, binary_sensor): which keys each
// component takes, of which JSON type, which it needs, and the rules between them that its
// documentation states. Shared by the unit and the integration tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorbel::mqttbridge {

// What is wrong with `config` as a discovery config of `component`; empty when nothing is.
std::vector<std::string> DiscoveryProblems(std::string_view component,
                                           const nlohmann::json& config);

}  // namespace quorbel::mqttbridge
