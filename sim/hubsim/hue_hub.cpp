// quorbel4-hubsim's Hue bridge: the simulated bridge with the recorded home, its lamps as the
// bridge holds them, its buttons, motion and temperature sensors on the page, and its certificate
// and application keys kept from one run to the next.
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "internal/color/color.h"
#include "sim/hubsim/hub_kinds.h"
#include "sim/hubsim/later.h"
#include "sim/hubsim/movable_hub.h"
#include "sim/hue/simulated_bridge.h"

namespace quorbel::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A motion sensor reports that the motion is over this long after it last saw some.
constexpr auto kMotionLasts = 10s;
// Outside --demo the link button presses itself this long after a refused registration, so that
// tests and scripts pair without a person.
constexpr auto kSelfPressAfter = 5s;

std::string nameOf(const json& resource) {
  auto metadata = resource.find("metadata");
  return metadata != resource.end() ? hue::TextMember(*metadata, "name") : std::string();
}

// What the lamp shows at full brightness, and in the bridge's words.
std::pair<std::string, std::string> hueLampColor(const json& light) {
  const json ct = light.value("color_temperature", json::object());
  if (ct.value("mirek_valid", false) && ct.value("mirek", json()).is_number()) {
    const auto mirek = ct["mirek"].get<std::int64_t>();
    const color::RGB white = color::KtoRGB(1'000'000 / std::max<std::int64_t>(mirek, 1));
    return {CssColor(white.Red, white.Green, white.Blue), fmt::format("{} mirek", mirek)};
  }
  const json xy = light.value("color", json::object()).value("xy", json());
  if (xy.is_object() && xy.value("x", json()).is_number() && xy.value("y", json()).is_number()) {
    const color::RGB shown = color::XY{xy["x"], xy["y"]}.ToRGB();
    const auto [full, value] = shown.Normalize();
    return {CssColor(full.Red, full.Green, full.Blue),
            fmt::format("xy {:.4f},{:.4f}", xy["x"].get<double>(), xy["y"].get<double>())};
  }
  return {"#ffffff", "white"};
}

// The labels of a dimmer switch's four buttons, in control order, as printed on it.
std::string buttonLabel(int control, std::size_t buttons) {
  static constexpr const char* kDimmer[] = {"On", "Dim up", "Dim down", "Off"};
  if (buttons == 4 && control >= 1 && control <= 4) return kDimmer[control - 1];
  if (buttons == 1) return "Button";
  return fmt::format("Button {}", control);
}

class HueHub final : public RunningHub {
 public:
  HueHub(std::unique_ptr<hue::SimulatedBridge> bridge, bool selfPressing)
      : selfPressing(selfPressing), bridge(std::move(bridge)) {}

  std::string Describe() const override { return current()->Describe(); }

  json View() const override {
    const auto served = current();
    auto& home = served->Home();
    json view = {{"kind", "hue"},
                 {"address", served->Host()},
                 {"description", served->Describe()},
                 {"pairing",
                  {{"how", selfPressing ? "the link button presses itself 5 s after a refused "
                                          "pairing; or press it here, then pair within 30 s"
                                        : "press the link button, then pair within 30 s"},
                   {"action", {{"linkButton", true}}},
                   {"open", served->LinkButtonOpen()}}},
                 {"lamps", json::array()},
                 {"controls", json::array()},
                 {"notes", json::array()}};
    const json links = home.Resources("zigbee_connectivity");
    for (const json& light : home.Resources("light")) {
      const auto [css, detail] = hueLampColor(light);
      const double brightness =
          light.contains("dimming") ? light["dimming"].value("brightness", 100.0) / 100 : 1.0;
      LampView lamp;
      lamp.id = hue::TextMember(light, "id");
      lamp.name = nameOf(light);
      lamp.on = light["on"].value("on", false);
      lamp.brightness = brightness;
      lamp.color = css;
      lamp.detail = detail;
      lamp.takesColor = light.contains("color");
      if (auto link = connectivityOf(links, light))
        lamp.reachable = hue::TextMember(*link, "status") == "connected";
      view["lamps"].push_back(ToJson(lamp));
    }
    std::map<std::string, std::vector<json>> buttons;  // by owning device
    for (const json& button : home.Resources("button")) {
      buttons[hue::TextMember(button["owner"], "rid")].push_back(button);
    }
    for (const auto& [device, list] : buttons) {
      const std::string owner = nameOf(home.Resource(device).value_or(json::object()));
      std::string lastPressed, lastAt;
      for (const json& button : list) {
        const int control = button["metadata"].value("control_id", 0);
        const std::string label = fmt::format("{}: {}", owner, buttonLabel(control, list.size()));
        view["controls"].push_back(
            {{"label", label}, {"action", {{"press", hue::TextMember(button, "id")}}}});
        // Reports carry their time as RFC 3339 texts, which sort as the times do.
        const std::string at = hue::TextMember(
            button.value("button", json::object()).value("button_report", json::object()),
            "updated");
        if (at > lastAt) std::tie(lastAt, lastPressed) = std::tie(at, label);
      }
      if (!lastPressed.empty()) view["notes"].push_back(lastPressed + " pressed");
    }
    for (const json& motion : home.Resources("motion")) {
      const std::string owner =
          nameOf(home.Resource(hue::TextMember(motion["owner"], "rid")).value_or(json::object()));
      view["controls"].push_back({{"label", fmt::format("Wave at {}", owner)},
                                  {"action", {{"motion", hue::TextMember(motion, "id")}}}});
      const bool seen = motion.value("motion", json::object()).value("motion", false);
      view["notes"].push_back(fmt::format("{}: {}", owner, seen ? "motion" : "no motion"));
    }
    for (const json& area : home.Resources("entertainment_configuration")) {
      const std::string name = nameOf(area);
      const bool active = hue::TextMember(area, "status") == "active";
      const bool held = hue::TextMember(area.value("active_streamer", json::object()), "rid") ==
                        hue::kAnotherApplication;
      view["notes"].push_back(fmt::format("{}: {}", name,
                                          !active ? "not streaming"
                                          : held  ? "held by another application"
                                                  : "streaming"));
      view["controls"].push_back(
          {{"label", fmt::format("{} {} for another application", held ? "Free" : "Hold", name)},
           {"action", {{"holdArea", hue::TextMember(area, "id")}, {"held", !held}}}});
    }
    for (const json& sensor : home.Resources("temperature")) {
      const std::string owner =
          nameOf(home.Resource(hue::TextMember(sensor["owner"], "rid")).value_or(json::object()));
      for (const double change : {1.0, -1.0}) {
        view["controls"].push_back(
            {{"label", fmt::format("{} 1 °C at {}", change > 0 ? "Warm" : "Cool", owner)},
             {"action", {{"temperature", hue::TextMember(sensor, "id")}, {"change", change}}}});
      }
      view["notes"].push_back(fmt::format("{}: {:.1f} °C", owner, celsius(sensor)));
    }
    return view;
  }

  Status Act(const json& action) override {
    const auto served = current();
    auto& home = served->Home();
    if (action.contains("linkButton")) {
      served->PressLinkButton();
      return {};
    }
    if (auto button = action.find("press"); button != action.end() && button->is_string()) {
      // A short press, as a dimmer switch reports one.
      if (auto pressed = home.PressButton(button->get<std::string>(), "initial_press"); !pressed) {
        return pressed;
      }
      return home.PressButton(button->get<std::string>(), "short_release");
    }
    if (auto motion = action.find("motion"); motion != action.end() && motion->is_string()) {
      const std::string id = motion->get<std::string>();
      if (auto seen = home.SetMotion(id, true); !seen) return seen;
      later.After(kMotionLasts, [this, id] { (void)current()->Home().SetMotion(id, false); });
      return {};
    }
    if (auto sensor = action.find("temperature"); sensor != action.end() && sensor->is_string()) {
      const auto resource = home.Resource(sensor->get<std::string>());
      if (!resource) return Fail(fmt::format("no temperature sensor {}", sensor->dump()));
      const double change = action.value("change", 0.0);
      return home.SetTemperature(sensor->get<std::string>(),
                                 std::round((celsius(*resource) + change) * 10) / 10);
    }
    if (auto area = action.find("holdArea"); area != action.end() && area->is_string()) {
      return home.HoldArea(area->get<std::string>(), action.value("held", true));
    }
    if (auto lamp = action.find("lamp"); lamp != action.end() && lamp->is_string()) {
      if (auto reachable = action.find("reachable"); reachable != action.end()) {
        const auto light = home.Resource(lamp->get<std::string>());
        const auto link =
            light ? connectivityOf(home.Resources("zigbee_connectivity"), *light) : std::nullopt;
        if (!link || !reachable->is_boolean())
          return Fail(fmt::format("no lamp {} whose reachability can change", lamp->dump()));
        return home.SetConnectivity(hue::TextMember(*link, "id"),
                                    reachable->get<bool>() ? "connected" : "connectivity_issue");
      }
      auto change = ReadHandChange(action);
      if (!change) return Fail(change.error());
      json update = json::object();
      if (change->on) update["on"] = {{"on", *change->on}};
      if (change->brightness) update["dimming"] = {{"brightness", *change->brightness * 100}};
      if (change->rgb) {
        const color::XY xy =
            color::RGB{(*change->rgb)[0], (*change->rgb)[1], (*change->rgb)[2]}.ToXY().Round();
        update["color"] = {{"xy", {{"x", xy.X}, {"y", xy.Y}}}};
      }
      const hue::Answer answer = home.UpdateLight(lamp->get<std::string>(), update);
      if (answer.status != 200)
        return Fail(fmt::format("the bridge refused: {}", answer.body.dump()));
      return {};
    }
    return Fail(fmt::format("a Hue bridge has no such action: {}", action.dump()));
  }

  json Kept() const override {
    const auto served = current();
    return {{"certificate", served->Identity().certificatePem},
            {"privateKey", served->Identity().privateKeyPem},
            {"keys", served->Keys()},
            {"clientKeys", served->ClientKeys()}};
  }

  platform::mdns::ServiceInstance Announcement() const override {
    return current()->Announcement();
  }

  Status MoveTo(const std::string& address) override { return bridge.MoveTo(address); }

 private:
  std::shared_ptr<hue::SimulatedBridge> current() const { return bridge.Current(); }

  // The zigbee_connectivity resource of the light's device, which says whether the bridge
  // reaches it.
  static std::optional<json> connectivityOf(const json& links, const json& light) {
    const std::string device = hue::TextMember(light.value("owner", json::object()), "rid");
    for (const json& link : links) {
      if (!device.empty() && hue::TextMember(link.value("owner", json::object()), "rid") == device)
        return link;
    }
    return std::nullopt;
  }

  static double celsius(const json& sensor) {
    const json reading = sensor.value("temperature", json::object());
    return reading.value("temperature", 20.0);
  }

  const bool selfPressing;
  MovableHub<hue::SimulatedBridge> bridge;
  // Destroyed before the bridge, which its actions use.
  Later later;
};

}  // namespace

Result<std::unique_ptr<RunningHub>> StartHueHub(const platform::HubAddress& address,
                                                const HubStart& how) {
  hue::BridgeOptions options;
  options.address = address.host;
  options.httpsPort = address.port.value_or(443);
  if (!how.demo) options.pressLinkButtonAfter = kSelfPressAfter;
  if (how.kept.is_object()) {
    const std::string certificate = hue::TextMember(how.kept, "certificate");
    const std::string key = hue::TextMember(how.kept, "privateKey");
    if (!certificate.empty() && !key.empty()) options.identity = {certificate, key};
    const json keys = how.kept.value("keys", json::array());
    for (const json& kept : keys) {
      if (kept.is_string()) options.keys.push_back(kept.get<std::string>());
    }
    const json clientKeys = how.kept.value("clientKeys", json::object());
    for (const auto& [key, clientKey] : clientKeys.items()) {
      if (clientKey.is_string()) options.clientKeys.emplace(key, clientKey.get<std::string>());
    }
  }
  auto bridge = hue::SimulatedBridge::Start(std::move(options));
  if (!bridge) return Fail(bridge.error());
  return std::unique_ptr<RunningHub>(std::make_unique<HueHub>(std::move(*bridge), !how.demo));
}

}  // namespace quorbel::sim
