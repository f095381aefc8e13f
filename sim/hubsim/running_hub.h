// One simulated hub as quorbel4-hubsim runs it: the hub itself, what the simulator page shows of
// it (its lamps as the hub holds them, its buttons and sensors, how it pairs), what the page's
// buttons do to it, and the pairings it keeps from one run to the next.
//
// The view, for the page and for tests that read "/hubs.json":
//   {"kind": "hue", "address": "127.0.0.2" (where it is now), "description": "...",
//    "pairing": {"how": "...", "action": {...} | null, "open": bool},
//    "lamps": [{"id", "name", "on", "brightness" (0 to 1), "color" ("#rrggbb" at full
//               brightness), "detail" (the hub's own words: "xy 0.3127,0.3290"),
//               "takesColor", "reachable" (some hubs)}],
//    "controls": [{"label", "action": {...}}],         buttons, sensors and changes by hand
//    "notes": ["..."]}                                  anything else worth showing
// An action is a JSON object as `Act` takes it; the view's actions are the ones it offers, plus
// {"lamp": ID, "on": bool, "color": "#rrggbb", "brightness": 0 to 1} (any of the three) to change
// a lamp by hand, as its app or wall switch would; a lamp with "reachable" in its view also takes
// {"lamp": ID, "reachable": bool}.
//
// Thread safety: every operation may be called from any thread while the hub serves.
// Lifetime: the hub serves until the object is destroyed.
#pragma once

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mdns/mdns_message.h"
#include "platform/result.h"

namespace quorbel::sim {

class RunningHub {
 public:
  virtual ~RunningHub() = default;

  // What it is and where it listens, for a start-up line: "Hue bridge on https://127.0.0.2:443".
  virtual std::string Describe() const = 0;
  // The view described above.
  virtual nlohmann::json View() const = 0;
  // An error says what is wrong with the action, or that the hub has nothing it names.
  [[nodiscard]] virtual Status Act(const nlohmann::json& action) = 0;
  // What a later run needs to know the same clients (keys, tokens, identities); null for nothing.
  virtual nlohmann::json Kept() const = 0;
  // What it announces with mDNS, as the real hub announces itself.
  virtual platform::mdns::ServiceInstance Announcement() const = 0;
  // Serves at `address` (an IP literal) from now on, as the same hub with the same pairings and
  // state, and no longer where it was; an error, and it stays where it was, when it cannot listen
  // there.
  [[nodiscard]] virtual Status MoveTo(const std::string& address) = 0;
};

// A lamp of a view.
struct LampView {
  std::string id;
  std::string name;
  bool on = false;
  double brightness = 0;  // 0 to 1
  std::string color;      // "#rrggbb" at full brightness
  std::string detail;
  bool takesColor = false;  // whether a colour by hand reaches it
  // Whether the hub reaches the lamp, for hubs whose lamps can be made unreachable by hand
  // ({"lamp": ID, "reachable": bool}, as pulling its plug would).
  std::optional<bool> reachable;
};

nlohmann::json ToJson(const LampView& lamp);

// "#rrggbb" for a colour of components 0 to 1 (clamped).
std::string CssColor(double red, double green, double blue);

// A change by hand, read from an action {"lamp": ..., "on", "color", "brightness"}.
struct HandChange {
  std::optional<bool> on;
  std::optional<std::array<double, 3>> rgb;  // 0 to 1 each, from "#rrggbb"
  std::optional<double> brightness;          // 0 to 1
};

// The change an action asks for; an error when a member is malformed or none is given.
[[nodiscard]] Result<HandChange> ReadHandChange(const nlohmann::json& action);

}  // namespace quorbel::sim
