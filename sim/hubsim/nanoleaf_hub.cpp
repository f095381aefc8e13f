// quorbel4-hubsim's Nanoleaf controller: the simulated controller, its panels as the last stream
// datagrams left them, touches and an effect chosen by hand on the page, and the tokens it issued
// kept from one run to the next.
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "sim/hubsim/hub_kinds.h"
#include "sim/hubsim/later.h"
#include "sim/hubsim/movable_hub.h"
#include "sim/nanoleaf/simulated_controller.h"

namespace quorbel::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Outside --demo the controller is in pairing mode for its first ten minutes, so that tests and
// scripts pair without a person; a press on the page opens it for as long as a real one does.
constexpr auto kSelfPairingWindow = 10min;
constexpr auto kPairingWindow = 30s;

// The demo's controller: the recorded nine triangles of "Wings", and a hexagon beside them.
constexpr const char* kDemoOverview = "nanoleaf/openhab_shapes_wings.json";
constexpr nanoleaf::LayoutPanel kDemoHexagon{4660, 120, 500, 0, 7};
constexpr const char* kEffectByHand = "Northern Lights";

std::string shapeName(std::int64_t shapeType) {
  switch (shapeType) {
    case 0:
      return "triangle";
    case 2:
      return "square";
    case 3:
      return "control square";
    case 7:
      return "hexagon";
    case 8:
      return "triangle";
    case 9:
      return "mini triangle";
    default:
      return fmt::format("shape {}", shapeType);
  }
}

Result<std::string> demoOverview() {
  const std::string path = std::string(QUORBEL_FIXTURES_DIR) + "/" + kDemoOverview;
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NanoleafHub final : public RunningHub {
 public:
  NanoleafHub(std::unique_ptr<nanoleaf::SimulatedController> controller, bool selfPairing)
      : selfPairing(selfPairing), controller(std::move(controller)) {}

  std::string Describe() const override { return current()->Describe(); }

  json View() const override {
    const auto served = current();
    auto& model = served->Model();
    json view = {
        {"kind", "nanoleaf"},
        {"address", served->Address()},
        {"description", served->Describe()},
        {"pairing",
         {{"how", selfPairing ? "in pairing mode for its first 10 minutes; or hold its power "
                                "button here: pairing mode for 30 s"
                              : "hold the power button for 5 to 7 s: pairing mode for 30 s"},
          {"action", {{"pairingMode", true}}},
          {"open", model.PairingMode()}}},
        {"lamps", json::array()},
        {"controls", json::array()},
        {"notes", json::array()}};
    const auto shown = model.Panels();
    for (const nanoleaf::LayoutPanel& panel : model.Layout()) {
      LampView lamp;
      lamp.id = std::to_string(panel.id);
      lamp.name = fmt::format("Panel {} ({})", panel.id, shapeName(panel.shapeType));
      lamp.color = "#000000";
      lamp.detail = "not streamed yet";
      if (auto found = shown.find(panel.id); found != shown.end()) {
        const auto& rgbw = found->second.rgbw;
        const int brightest = std::max({rgbw[0], rgbw[1], rgbw[2]});
        lamp.on = brightest > 0;
        lamp.brightness = brightest / 255.0;
        const double scale = brightest > 0 ? 1.0 / brightest : 0;
        lamp.color = CssColor(rgbw[0] * scale, rgbw[1] * scale, rgbw[2] * scale);
        lamp.detail = fmt::format("rgb {},{},{}", rgbw[0], rgbw[1], rgbw[2]);
      }
      view["lamps"].push_back(ToJson(lamp));
      view["controls"].push_back(
          {{"label", fmt::format("Touch panel {}", panel.id)}, {"action", {{"touch", panel.id}}}});
    }
    view["controls"].push_back(
        {{"label", fmt::format("Choose the effect \"{}\" in the app", kEffectByHand)},
         {"action", {{"effect", kEffectByHand}}}});
    view["notes"].push_back(model.InExternalControl()
                                ? "showing the stream (external control)"
                                : "showing an effect of its own, not the stream");
    return view;
  }

  Status Act(const json& action) override {
    const auto served = current();
    auto& model = served->Model();
    if (action.contains("pairingMode")) {
      model.SetPairingMode(true);
      later.After(kPairingWindow, [this] { current()->Model().SetPairingMode(false); });
      return {};
    }
    if (auto panel = action.find("touch"); panel != action.end() && panel->is_number_unsigned()) {
      const nanoleaf::TouchRecord touch{panel->get<std::uint16_t>(), 0};
      return served->SendTouch(std::span(&touch, 1));
    }
    if (auto effect = action.find("effect"); effect != action.end() && effect->is_string()) {
      model.SelectEffect(effect->get<std::string>());
      return {};
    }
    if (action.contains("lamp")) {
      return Fail(
          "a Nanoleaf panel changes by hand only as the whole controller does: choose an "
          "effect in the app");
    }
    return Fail(fmt::format("a Nanoleaf controller has no such action: {}", action.dump()));
  }

  json Kept() const override { return {{"tokens", current()->Model().Tokens()}}; }

  platform::mdns::ServiceInstance Announcement() const override {
    return current()->Announcement();
  }

  Status MoveTo(const std::string& address) override { return controller.MoveTo(address); }

 private:
  std::shared_ptr<nanoleaf::SimulatedController> current() const { return controller.Current(); }

  const bool selfPairing;
  MovableHub<nanoleaf::SimulatedController> controller;
  // Destroyed before the controller, which its actions use.
  Later later;
};

}  // namespace

Result<std::unique_ptr<RunningHub>> StartNanoleafHub(const platform::HubAddress& address,
                                                     const HubStart& how) {
  nanoleaf::ControllerOptions options;
  options.address = address.host;
  if (how.demo) {
    auto overview = demoOverview();
    if (!overview) return Fail(overview.error());
    options.overview = std::move(*overview);
  } else {
    options.pairingModeFor = kSelfPairingWindow;
  }
  auto controller = nanoleaf::SimulatedController::Start(std::move(options));
  if (!controller) return Fail(controller.error());
  auto& model = (*controller)->Model();
  if (how.demo) model.AddPanel(kDemoHexagon);
  if (how.kept.is_object()) {
    const json tokens = how.kept.value("tokens", json::array());
    for (const json& token : tokens) {
      if (token.is_string()) model.AddToken(token.get<std::string>());
    }
  }
  return std::unique_ptr<RunningHub>(
      std::make_unique<NanoleafHub>(std::move(*controller), !how.demo));
}

}  // namespace quorbel::sim
