#include "services/mqttbridge/discovery_schema.h"

#include <algorithm>
#include <map>
#include <set>

namespace quorbel::mqttbridge {
namespace {

using nlohmann::json;

enum class Type { Text, TextOrNull, Boolean, Integer, Number, Texts, Object, Objects };

using Keys = std::map<std::string, Type, std::less<>>;

// What every entity takes.
const Keys& entityKeys() {
  static const Keys keys = {
      {"name", Type::TextOrNull},
      {"unique_id", Type::Text},
      {"object_id", Type::Text},
      {"availability", Type::Objects},
      {"availability_mode", Type::Text},
      {"availability_topic", Type::Text},
      {"payload_available", Type::Text},
      {"payload_not_available", Type::Text},
      {"device", Type::Object},
      {"icon", Type::Text},
      {"entity_category", Type::Text},
      {"enabled_by_default", Type::Boolean},
      {"json_attributes_topic", Type::Text},
      {"json_attributes_template", Type::Text},
      {"encoding", Type::Text},
      {"qos", Type::Integer},
      {"platform", Type::Text},
      {"origin", Type::Object},
  };
  return keys;
}

struct Component {
  Keys keys;
  std::vector<std::string> required;
  bool entity = true;
};

const std::map<std::string, Component, std::less<>>& components() {
  static const std::map<std::string, Component, std::less<>> table = {
      {"light",
       {{{"schema", Type::Text},
         {"state_topic", Type::Text},
         {"command_topic", Type::Text},
         {"brightness", Type::Boolean},
         {"brightness_scale", Type::Integer},
         {"supported_color_modes", Type::Texts},
         {"color_temp_kelvin", Type::Boolean},
         {"min_kelvin", Type::Integer},
         {"max_kelvin", Type::Integer},
         {"min_mireds", Type::Integer},
         {"max_mireds", Type::Integer},
         {"effect", Type::Boolean},
         {"effect_list", Type::Texts},
         {"flash_time_long", Type::Integer},
         {"flash_time_short", Type::Integer},
         {"optimistic", Type::Boolean},
         {"retain", Type::Boolean}},
        {"command_topic", "schema"}}},
      {"event",
       {{{"state_topic", Type::Text},
         {"event_types", Type::Texts},
         {"device_class", Type::Text},
         {"value_template", Type::Text}},
        {"state_topic", "event_types"}}},
      {"device_automation",
       {{{"automation_type", Type::Text},
         {"topic", Type::Text},
         {"type", Type::Text},
         {"subtype", Type::Text},
         {"payload", Type::Text},
         {"value_template", Type::Text},
         {"qos", Type::Integer},
         {"device", Type::Object},
         {"platform", Type::Text}},
        {"automation_type", "topic", "type", "subtype", "device"},
        false}},
      {"sensor",
       {{{"state_topic", Type::Text},
         {"value_template", Type::Text},
         {"device_class", Type::Text},
         {"unit_of_measurement", Type::Text},
         {"state_class", Type::Text},
         {"expire_after", Type::Integer},
         {"force_update", Type::Boolean},
         {"suggested_display_precision", Type::Integer}},
        {"state_topic"}}},
      {"binary_sensor",
       {{{"state_topic", Type::Text},
         {"value_template", Type::Text},
         {"device_class", Type::Text},
         {"payload_on", Type::Text},
         {"payload_off", Type::Text},
         {"off_delay", Type::Integer},
         {"expire_after", Type::Integer},
         {"force_update", Type::Boolean}},
        {"state_topic"}}},
  };
  return table;
}

const Keys& deviceKeys() {
  static const Keys keys = {
      {"identifiers", Type::Texts},  {"connections", Type::Objects},
      {"manufacturer", Type::Text},  {"model", Type::Text},
      {"model_id", Type::Text},      {"name", Type::Text},
      {"serial_number", Type::Text}, {"sw_version", Type::Text},
      {"hw_version", Type::Text},    {"suggested_area", Type::Text},
      {"via_device", Type::Text},    {"configuration_url", Type::Text},
  };
  return keys;
}

bool hasType(const json& value, Type type) {
  switch (type) {
    case Type::Text:
      return value.is_string();
    case Type::TextOrNull:
      return value.is_string() || value.is_null();
    case Type::Boolean:
      return value.is_boolean();
    case Type::Integer:
      return value.is_number_integer();
    case Type::Number:
      return value.is_number();
    case Type::Texts:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
    case Type::Object:
      return value.is_object();
    case Type::Objects:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_object(); });
  }
  return false;
}

void checkKeys(const json& object, const std::vector<const Keys*>& tables, const std::string& where,
               std::vector<std::string>& problems) {
  for (const auto& [key, value] : object.items()) {
    const Type* type = nullptr;
    for (const Keys* table : tables) {
      if (auto found = table->find(key); found != table->end()) type = &found->second;
    }
    if (type == nullptr) {
      problems.push_back(where + "has the unknown key \"" + key + "\"");
    } else if (!hasType(value, *type)) {
      problems.push_back(where + "\"" + key + "\" has the wrong type: " + value.dump());
    }
  }
}

}  // namespace

std::vector<std::string> DiscoveryProblems(std::string_view name, const json& config) {
  std::vector<std::string> problems;
  const auto component = components().find(name);
  if (component == components().end()) return {"no component " + std::string(name)};
  if (!config.is_object()) return {"not an object"};
  std::vector<const Keys*> tables{&component->second.keys};
  if (component->second.entity) tables.push_back(&entityKeys());
  checkKeys(config, tables, "", problems);
  for (const std::string& key : component->second.required) {
    if (!config.contains(key)) problems.push_back("lacks \"" + key + "\"");
  }
  if (config.contains("device") && config["device"].is_object()) {
    const json& device = config["device"];
    checkKeys(device, {&deviceKeys()}, "device ", problems);
    if (!device.contains("identifiers") && !device.contains("connections")) {
      problems.push_back("device has neither identifiers nor connections");
    }
  }
  if (config.contains("availability") && config["availability"].is_array()) {
    for (const json& entry : config["availability"]) {
      if (!entry.contains("topic") || !entry["topic"].is_string()) {
        problems.push_back("an availability entry lacks its topic");
      }
    }
  }
  if (config.contains("availability_mode") &&
      !std::set<std::string>{"all", "any", "latest"}.contains(
          config["availability_mode"].get<std::string>())) {
    problems.push_back("availability_mode is not all, any or latest");
  }
  if (name == "light") {
    if (config.value("schema", "") != "json") problems.push_back("schema is not \"json\"");
    const std::set<std::string> modes = {"onoff", "brightness", "color_temp", "hs",   "xy",
                                         "rgb",   "rgbw",       "rgbww",      "white"};
    const json supported = config.value("supported_color_modes", json::array());
    for (const json& mode : supported) {
      if (!modes.contains(mode.get<std::string>()))
        problems.push_back("unknown colour mode " + mode.dump());
      if ((mode == "onoff" || mode == "brightness") && supported.size() > 1) {
        problems.push_back(mode.dump() + " must be the only colour mode");
      }
    }
    if (config.contains("min_kelvin") && config.contains("max_kelvin") &&
        config["min_kelvin"].get<int>() >= config["max_kelvin"].get<int>()) {
      problems.push_back("min_kelvin is not below max_kelvin");
    }
  }
  if (name == "device_automation") {
    if (config.value("automation_type", "") != "trigger") problems.push_back("not a trigger");
  }
  if (name == "sensor" && config.contains("state_class") &&
      !std::set<std::string>{"measurement", "total", "total_increasing"}.contains(
          config["state_class"].get<std::string>())) {
    problems.push_back("unknown state_class");
  }
  return problems;
}

}  // namespace quorbel::mqttbridge
