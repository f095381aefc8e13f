// The virtual state of a simulated Nanoleaf controller and its answers to the controller's HTTP
// interface: "device_info", token issue while pairing mode is on, the overview with its layout,
// the switch to external-control streaming, and the touch subscription's port. It also decodes
// the panel stream's datagrams and keeps each panel's current colour and transition.
//
// Independent of the driver: it decodes what the driver encodes, so a layout fault on either side
// shows. Thread safety: every operation may be called from any thread (`mu` guards all state).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace quorbel::sim::nanoleaf {

// The overview the simulator answers with when a test gives none: a Shapes controller with a
// hexagon, a triangle, five mini triangles and its own layout entry.
std::string_view DefaultOverview();

// One layout entry, as the overview lists it.
struct LayoutPanel {
  std::uint16_t id = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t o = 0;
  std::int64_t shapeType = 0;
};

// What one panel shows, from the last datagram record that named it.
struct PanelColour {
  std::array<std::uint8_t, 4> rgbw{};  // red, green, blue, the fourth byte
  std::uint16_t transition = 0;        // in units of 100 ms
  std::chrono::steady_clock::time_point at;
};

struct Answer {
  int status = 200;
  std::string body;  // JSON, or empty
};

class ControllerModel {
 public:
  // `overview`: an overview JSON (a real controller's answer); an error when it is not one.
  [[nodiscard]] static Result<std::unique_ptr<ControllerModel>> New(std::string_view overview);

  // The effect that the overview reports as selected after the external-control write: older
  // firmware says "*Dynamic*" (the default), current firmware "*ExtControl*".
  void SetExternalControlName(std::string name);
  void SetPairingMode(bool on);
  // A token the controller accepts as if it had issued it.
  void AddToken(std::string token);
  // As a user with the phone app would: another effect runs, the stream is no longer shown.
  void SelectEffect(std::string name);
  void AddPanel(const LayoutPanel& panel);

  bool InExternalControl() const;
  bool PairingMode() const;
  // The tokens it accepts: the ones it issued and the ones added.
  std::vector<std::string> Tokens() const;
  std::vector<LayoutPanel> Layout() const;  // the panels, without the controller's own entry
  std::map<std::uint16_t, PanelColour> Panels() const;
  // The port the last touch subscription named.
  std::optional<std::uint16_t> TouchPort() const;
  // A text of the overview by its JSON pointer ("/name", "/model"); empty when it has none.
  std::string OverviewText(const char* pointer) const;

  Answer DeviceInfo() const;
  // POST /api/v1/new: 403 unless pairing mode is on.
  Answer IssueToken();
  // 401 for a token the controller did not issue.
  Answer Overview(std::string_view token) const;
  // PUT /api/v1/<token>/effects: the external-control body gives 204.
  Answer WriteEffects(std::string_view token, std::string_view body);
  // GET /api/v1/<token>/events: `touchPort` is the TouchEventsPort header.
  Answer Subscribe(std::string_view token, std::string_view ids,
                   std::optional<std::string_view> touchPort);

  // Applies a stream datagram; an error (the datagram changes nothing) when its length does not
  // match its count. Ignored while not in external control, as the real controller does.
  [[nodiscard]] Status ApplyDatagram(std::span<const std::uint8_t> datagram);

 private:
  explicit ControllerModel(nlohmann::json overview);
  bool authorised(std::string_view token) const;
  bool externalControl() const;

  mutable std::mutex mu;
  // Guarded by mu.
  nlohmann::json overview;
  std::string externalControlName = "*Dynamic*";
  bool pairingMode = false;
  std::set<std::string, std::less<>> tokens;
  std::map<std::uint16_t, PanelColour> panels;
  std::optional<std::uint16_t> touchPort;
};

}  // namespace quorbel::sim::nanoleaf
