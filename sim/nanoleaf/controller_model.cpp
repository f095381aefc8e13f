#include "sim/nanoleaf/controller_model.h"

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "internal/jsontools/json_fields.h"

namespace quorbel::sim::nanoleaf {

namespace {

using nlohmann::json;

constexpr std::string_view kExternalControlWrite = "extControl";
constexpr std::uint16_t kShapesController = 12;

std::uint16_t bigEndian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::string newToken() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string token(32, ' ');
  for (char& c : token) c = kAlphabet[pick(device)];
  return token;
}

json& positions(json& overview) { return overview["panelLayout"]["layout"]["positionData"]; }

// The text at `pointer`, or the empty text when there is none.
std::string text(const json& document, const char* pointer) {
  const json::json_pointer at(pointer);
  if (!document.contains(at) || !document.at(at).is_string()) return {};
  return document.at(at).get<std::string>();
}

}  // namespace

Result<std::unique_ptr<ControllerModel>> ControllerModel::New(std::string_view overview) {
  auto parsed = jsontools::ParseJson(overview);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object() || !(*parsed)["panelLayout"]["layout"]["positionData"].is_array()) {
    return Fail("not a controller overview: no panelLayout.layout.positionData");
  }
  return std::unique_ptr<ControllerModel>(new ControllerModel(std::move(*parsed)));
}

ControllerModel::ControllerModel(json overview) : overview(std::move(overview)) {}

void ControllerModel::SetExternalControlName(std::string name) {
  const std::lock_guard lock(mu);
  externalControlName = std::move(name);
}

void ControllerModel::SetPairingMode(bool on) {
  const std::lock_guard lock(mu);
  pairingMode = on;
}

bool ControllerModel::PairingMode() const {
  const std::lock_guard lock(mu);
  return pairingMode;
}

std::vector<std::string> ControllerModel::Tokens() const {
  const std::lock_guard lock(mu);
  return {tokens.begin(), tokens.end()};
}

void ControllerModel::AddToken(std::string token) {
  const std::lock_guard lock(mu);
  tokens.insert(std::move(token));
}

void ControllerModel::SelectEffect(std::string name) {
  const std::lock_guard lock(mu);
  overview["effects"]["select"] = std::move(name);
  overview["state"]["colorMode"] = "effect";
  // The effect takes over the panels: what the stream showed is gone.
  panels.clear();
}

void ControllerModel::AddPanel(const LayoutPanel& panel) {
  const std::lock_guard lock(mu);
  positions(overview).push_back({{"panelId", panel.id},
                                 {"x", panel.x},
                                 {"y", panel.y},
                                 {"o", panel.o},
                                 {"shapeType", panel.shapeType}});
  overview["panelLayout"]["layout"]["numPanels"] = positions(overview).size();
}

bool ControllerModel::InExternalControl() const {
  const std::lock_guard lock(mu);
  return externalControl();
}

bool ControllerModel::externalControl() const {
  return text(overview, "/effects/select") == externalControlName &&
         text(overview, "/state/colorMode") == "effect";
}

std::vector<LayoutPanel> ControllerModel::Layout() const {
  const std::lock_guard lock(mu);
  std::vector<LayoutPanel> layout;
  for (const json& entry : overview.at(json::json_pointer("/panelLayout/layout/positionData"))) {
    LayoutPanel panel{entry.value("panelId", std::uint16_t{0}), entry.value("x", std::int64_t{0}),
                      entry.value("y", std::int64_t{0}), entry.value("o", std::int64_t{0}),
                      entry.value("shapeType", std::int64_t{0})};
    if (panel.shapeType != kShapesController) layout.push_back(panel);
  }
  return layout;
}

std::map<std::uint16_t, PanelColour> ControllerModel::Panels() const {
  const std::lock_guard lock(mu);
  return panels;
}

std::optional<std::uint16_t> ControllerModel::TouchPort() const {
  const std::lock_guard lock(mu);
  return touchPort;
}

bool ControllerModel::authorised(std::string_view token) const {
  return tokens.find(token) != tokens.end();
}

std::string ControllerModel::OverviewText(const char* pointer) const {
  const std::lock_guard lock(mu);
  return text(overview, pointer);
}

Answer ControllerModel::DeviceInfo() const {
  const std::lock_guard lock(mu);
  const json info = {{"serialNumber", text(overview, "/serialNo")},
                     {"hardwareVersion", text(overview, "/hardwareVersion")},
                     {"firmwareVersion", text(overview, "/firmwareVersion")},
                     {"bootloaderVersion", "1.3.0"},
                     {"modelNumber", text(overview, "/model")}};
  return {200, info.dump()};
}

Answer ControllerModel::IssueToken() {
  const std::lock_guard lock(mu);
  if (!pairingMode) return {403, ""};
  std::string token = newToken();
  tokens.insert(token);
  return {200, json{{"auth_token", token}}.dump()};
}

Answer ControllerModel::Overview(std::string_view token) const {
  const std::lock_guard lock(mu);
  if (!authorised(token)) return {401, ""};
  return {200, overview.dump()};
}

Answer ControllerModel::WriteEffects(std::string_view token, std::string_view body) {
  const std::lock_guard lock(mu);
  if (!authorised(token)) return {401, ""};
  const auto request = jsontools::ParseJson(body);
  if (!request || !request->is_object()) return {400, ""};
  if (text(*request, "/write/animType") != kExternalControlWrite) return {400, ""};
  overview["effects"]["select"] = externalControlName;
  overview["state"]["colorMode"] = "effect";
  return {204, ""};
}

Answer ControllerModel::Subscribe(std::string_view token, std::string_view ids,
                                  std::optional<std::string_view> port) {
  const std::lock_guard lock(mu);
  if (!authorised(token)) return {401, ""};
  if (ids != "4" || !port) return {400, ""};
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
  if (error != std::errc() || end != port->data() + port->size() || number == 0 || number > 65535) {
    return {400, ""};
  }
  touchPort = static_cast<std::uint16_t>(number);
  return {200, ""};
}

Status ControllerModel::ApplyDatagram(std::span<const std::uint8_t> datagram) {
  constexpr std::size_t kRecord = 8;
  if (datagram.size() < 2) return Fail("datagram shorter than its count");
  const std::size_t count = bigEndian(datagram, 0);
  if (datagram.size() != 2 + kRecord * count) {
    return Fail(fmt::format("datagram of {} bytes for {} records", datagram.size(), count));
  }
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mu);
  if (!externalControl()) return {};
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t at = 2 + kRecord * k;
    PanelColour& panel = panels[bigEndian(datagram, at)];
    panel.rgbw = {datagram[at + 2], datagram[at + 3], datagram[at + 4], datagram[at + 5]};
    panel.transition = bigEndian(datagram, at + 6);
    panel.at = now;
  }
  return {};
}

}  // namespace quorbel::sim::nanoleaf
