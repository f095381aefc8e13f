// The MQTT topics of the bridge under its prefix ("quorbel4" by default), and the Home Assistant
// discovery topics of its entities:
//   <prefix>/status                       "online" (retained) or "offline" (the will)
//   <prefix>/device/<device>/state        the device's state, retained
//   <prefix>/device/<device>/event        button presses, not retained
//   <prefix>/device/<device>/set          a command for the device (Home Assistant's JSON light)
//   <prefix>/room/<name>/set, <prefix>/group/<name>/set   the same for a room or a group
//   <prefix>/script/<name>/run            runs a script
//   <prefix>/hub/<hub>/state              a hub's connection, retained
//   homeassistant/<component>/<node>/<object>/config       discovery, retained
// Device IDs, hub IDs and names stand in one topic level each, with "%", "/", "+", "#" and control
// characters percent-escaped, since MQTT gives those a meaning or refuses them. Discovery object
// IDs take only letters, digits, "_" and "-", so everything else there is written "_xx" (hex).
//
// Values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorbel::mqttbridge {

inline constexpr std::string_view kDefaultPrefix = "quorbel4";
inline constexpr std::string_view kDiscoveryPrefix = "homeassistant";

// The text as one topic level.
std::string EscapeLevel(std::string_view text);
// The text of an escaped level; none for a bad escape or for a character that must be escaped.
std::optional<std::string> UnescapeLevel(std::string_view level);

// Letters, digits, "_" and "-" only; different texts give different IDs.
std::string ObjectID(std::string_view text);

// What an incoming topic asks for.
struct Request {
  enum class Kind { DeviceSet, RoomSet, GroupSet, ScriptRun };
  Kind kind;
  std::string name;  // the device ID, room, group or script, unescaped
};

class Topics {
 public:
  // `prefix`: one or more topic levels without wildcards, no leading or trailing "/".
  explicit Topics(std::string prefix);

  const std::string& Prefix() const { return prefix; }
  std::string Status() const;
  std::string DeviceState(std::string_view id) const;
  std::string DeviceEvent(std::string_view id) const;
  std::string DeviceSet(std::string_view id) const;
  std::string HubState(std::string_view id) const;
  // The subscriptions that bring every request.
  std::string DeviceSetPattern() const;
  std::string RoomSetPattern() const;
  std::string GroupSetPattern() const;
  std::string ScriptRunPattern() const;
  // "homeassistant/<component>/<node>/<object>/config", the node being this prefix.
  std::string Discovery(std::string_view component, std::string_view object) const;

  // The request of a topic under the prefix; none for any other topic.
  std::optional<Request> Parse(std::string_view topic) const;

 private:
  const std::string prefix;
};

// Whether a prefix can stand before the bridge's topics; an error text when not.
std::optional<std::string> PrefixProblem(std::string_view prefix);

}  // namespace quorbel::mqttbridge
