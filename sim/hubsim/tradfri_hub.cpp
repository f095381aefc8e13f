// quorbel4-hubsim's TRÅDFRI gateway: the simulated gateway with the recorded devices, its bulbs
// as their records stand, changes by hand on the page, and the identities it issued kept from one
// run to the next.
#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "internal/color/color.h"
#include "sim/hubsim/hub_kinds.h"
#include "sim/hubsim/movable_hub.h"
#include "sim/tradfri/tradfri_gateway.h"

namespace quorbel::sim {
namespace {

using nlohmann::json;

// The light-control members of a gateway's device record.
constexpr const char* kLights = "3311";
constexpr const char* kOn = "5850";
constexpr const char* kBrightness = "5851";  // 0 to 254
constexpr const char* kX = "5709";           // 0 to 65535
constexpr const char* kY = "5710";
constexpr const char* kMireds = "5711";
constexpr const char* kName = "9001";
constexpr const char* kNumber = "9003";
constexpr double kFullBrightness = 254;
constexpr double kFullChromaticity = 65535;

// A white-spectrum bulb: one that shows a colour temperature, and whites only.
bool showsWhites(const json& light) {
  return light.contains(kMireds) && light[kMireds].is_number() &&
         light[kMireds].get<std::int64_t>() > 0;
}

// What the bulb shows at full brightness, and in the gateway's words.
std::pair<std::string, std::string> tradfriLampColor(const json& light) {
  if (showsWhites(light)) {
    const auto mireds = light[kMireds].get<std::int64_t>();
    const color::RGB white = color::KtoRGB(1'000'000 / mireds);
    return {CssColor(white.Red, white.Green, white.Blue), fmt::format("{} mireds", mireds)};
  }
  if (light.contains(kX) && light.contains(kY) && light[kX].is_number() && light[kY].is_number()) {
    const color::XY xy{light[kX].get<double>() / kFullChromaticity,
                       light[kY].get<double>() / kFullChromaticity};
    const auto [full, value] = xy.ToRGB().Normalize();
    return {CssColor(full.Red, full.Green, full.Blue),
            fmt::format("xy {},{}", light[kX].get<std::int64_t>(), light[kY].get<std::int64_t>())};
  }
  return {"#ffffff", "white"};
}

class TradfriHub final : public RunningHub {
 public:
  TradfriHub(std::unique_ptr<TradfriGateway> gateway, std::string code)
      : code(std::move(code)), gateway(std::move(gateway)) {}

  std::string Describe() const override { return current()->Describe(); }

  json View() const override {
    const auto served = current();
    json view = {{"kind", "tradfri"},
                 {"address", served->Host()},
                 {"description", served->Describe()},
                 {"pairing",
                  {{"how", "the security code on the gateway's label: " + code},
                   {"action", nullptr},
                   {"code", code},
                   {"open", true}}},
                 {"lamps", json::array()},
                 {"controls", json::array()},
                 {"notes", json::array()}};
    for (const json& device : served->Devices()) {
      if (!device.contains(kLights) || !device[kLights].is_array() || device[kLights].empty()) {
        continue;
      }
      const json& light = device[kLights][0];
      const auto [css, detail] = tradfriLampColor(light);
      LampView lamp;
      lamp.id = std::to_string(device.value(kNumber, std::int64_t{0}));
      lamp.name = device.value(kName, std::string());
      lamp.on = light.value(kOn, 0) == 1;
      lamp.brightness = light.value(kBrightness, 0) / kFullBrightness;
      lamp.color = css;
      lamp.detail = light.contains(kOn) ? detail : "reports nothing";
      lamp.takesColor = light.contains(kX) && !showsWhites(light);
      view["lamps"].push_back(ToJson(lamp));
    }
    return view;
  }

  Status Act(const json& action) override {
    const auto served = current();
    auto lamp = action.find("lamp");
    if (lamp == action.end()) {
      return Fail(fmt::format("a TRÅDFRI gateway has no such action: {}", action.dump()));
    }
    std::int64_t number = 0;
    if (lamp->is_string()) {
      const std::string text = lamp->get<std::string>();
      number = std::strtoll(text.c_str(), nullptr, 10);
    } else if (lamp->is_number_integer()) {
      number = lamp->get<std::int64_t>();
    }
    if (served->Device(number).is_null()) return Fail(fmt::format("no bulb {}", lamp->dump()));
    auto change = ReadHandChange(action);
    if (!change) return Fail(change.error());
    served->ChangeDevice(number, [&](json& device) {
      json& light = device[kLights][0];
      if (change->on) light[kOn] = *change->on ? 1 : 0;
      if (change->brightness)
        light[kBrightness] = std::lround(*change->brightness * kFullBrightness);
      if (change->rgb && light.contains(kX)) {
        const color::XY xy =
            color::RGB{(*change->rgb)[0], (*change->rgb)[1], (*change->rgb)[2]}.ToXY();
        light[kX] = std::lround(xy.X * kFullChromaticity);
        light[kY] = std::lround(xy.Y * kFullChromaticity);
      }
    });
    return {};
  }

  json Kept() const override { return {{"identities", current()->IssuedIdentities()}}; }

  platform::mdns::ServiceInstance Announcement() const override {
    return current()->Announcement();
  }

  Status MoveTo(const std::string& address) override { return gateway.MoveTo(address); }

 private:
  std::shared_ptr<TradfriGateway> current() const { return gateway.Current(); }

  const std::string code;
  MovableHub<TradfriGateway> gateway;
};

}  // namespace

Result<std::unique_ptr<RunningHub>> StartTradfriHub(const platform::HubAddress& address,
                                                    const HubStart& how) {
  auto devices = RecordedTradfriDevices();
  if (!devices) return Fail(devices.error());
  TradfriGatewayOptions options;
  options.host = address.host;
  options.port = address.port.value_or(5684);
  options.devices = std::move(*devices);
  if (how.kept.is_object()) {
    const json identities = how.kept.value("identities", json::object());
    for (const auto& [identity, key] : identities.items()) {
      if (key.is_string()) options.issued[identity] = key.get<std::string>();
    }
  }
  const std::string code = options.securityCode;
  auto gateway = TradfriGateway::Start(std::move(options));
  if (!gateway) return Fail(gateway.error());
  return std::unique_ptr<RunningHub>(std::make_unique<TradfriHub>(std::move(*gateway), code));
}

}  // namespace quorbel::sim
