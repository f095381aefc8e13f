#include "services/tradfri/records.h"

#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"

namespace quorbel::tradfri {

namespace {

Result<nlohmann::json> parseObject(std::string_view payload) {
  auto json = jsontools::ParseJson(payload);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail(jsontools::TypeError("an object", *json));
  return json;
}

}  // namespace

Result<std::vector<std::int64_t>> ParseDeviceList(std::string_view payload) {
  auto json = jsontools::ParseJson(payload);
  if (!json) return Fail(json.error().Wrap("device list"));
  if (!json->is_array()) return Fail(jsontools::TypeError("a list", *json).Wrap("device list"));
  std::vector<std::int64_t> numbers;
  if (auto read = jsontools::Read(*json, numbers); !read) {
    return Fail(read.error().Wrap("device list"));
  }
  return numbers;
}

Result<DeviceRecord> ParseDeviceRecord(std::string_view payload) {
  auto json = parseObject(payload);
  if (!json) return Fail(json.error().Wrap("device record"));
  DeviceRecord record;
  if (auto read = jsontools::Get(*json, "9001", record.name); !read) {
    return Fail(read.error().Wrap("device record"));
  }
  const nlohmann::json* controls = jsontools::FindMember(*json, "3311");
  if (controls == nullptr || controls->is_null()) return record;
  if (!controls->is_array()) {
    return Fail(jsontools::TypeError("a list", *controls).Wrap("device record: 3311"));
  }
  if (controls->empty()) return record;
  const nlohmann::json& first = controls->front();
  LightControl light;
  if (auto read = jsontools::ReadObject(first, "5850", light.power, "5851", light.brightness,
                                        "5709", light.x, "5710", light.y, "5711", light.mireds);
      !read) {
    return Fail(read.error().Wrap("device record: 3311"));
  }
  record.light = light;
  return record;
}

Result<std::string> ParseKeyExchangeAnswer(std::string_view payload) {
  // The answer carries a key: its text, and the parser's messages that quote it, stay out.
  auto json = parseObject(payload);
  if (!json) return Fail("key exchange answer is not a JSON object");
  const nlohmann::json* key = jsontools::FindMember(*json, "9091");
  if (key == nullptr || !key->is_string() || key->get_ref<const std::string&>().empty()) {
    return Fail("key exchange answer has no key (\"9091\")");
  }
  // Stored as "<identity>:<key>", a key with a ":" could never be read back.
  if (key->get_ref<const std::string&>().find(':') != std::string::npos) {
    return Fail("key exchange answer has a key with a \":\", which cannot be stored");
  }
  return key->get<std::string>();
}

bool IsWhiteSpectrum(const LightControl& light) { return light.mireds && *light.mireds > 0; }

Capabilities CapabilitiesOf(const LightControl& light) {
  Capabilities capabilities;
  if (light.power) capabilities.support = capabilities.support | device::SupportFlags::Power;
  if (light.brightness) {
    capabilities.support = capabilities.support | device::SupportFlags::Intensity;
  }
  if (IsWhiteSpectrum(light)) {
    capabilities.support = capabilities.support | device::SupportFlags::Color;
    capabilities.color = device::ColorFlags::K;
    capabilities.kelvinRange =
        events::KelvinRange{1'000'000 / kWarmestMireds, 1'000'000 / kColdestMireds};
  } else if (light.x && light.y) {
    capabilities.support = capabilities.support | device::SupportFlags::Color;
    capabilities.color = device::ColorFlags::XY;
  }
  return capabilities;
}

device::State ReportedState(const LightControl& light) {
  device::State state;
  if (light.power) state.Power = *light.power > 0;
  if (light.brightness) state.Intensity = static_cast<double>(*light.brightness) / kBrightnessScale;
  if (IsWhiteSpectrum(light)) {
    state.Color = color::Color{.K = 1'000'000 / *light.mireds};
  } else if (light.x && light.y) {
    state.Color = color::Color{.XY = color::XY{static_cast<double>(*light.x) / kChromaticityScale,
                                               static_cast<double>(*light.y) / kChromaticityScale}};
  }
  return state;
}

}  // namespace quorbel::tradfri
