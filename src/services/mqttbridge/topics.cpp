#include "services/mqttbridge/topics.h"

#include <fmt/format.h>

namespace quorbel::mqttbridge {
namespace {

bool mustEscape(unsigned char c) {
  return c == '%' || c == '/' || c == '+' || c == '#' || c < 0x20 || c == 0x7f;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The one level before `suffix`, which must end the rest of the topic: "<level>/set".
std::optional<std::string> levelBefore(std::string_view rest, std::string_view suffix) {
  if (!rest.ends_with(suffix)) return std::nullopt;
  rest.remove_suffix(suffix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return UnescapeLevel(rest);
}

}  // namespace

std::string EscapeLevel(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (mustEscape(static_cast<unsigned char>(c))) {
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::optional<std::string> UnescapeLevel(std::string_view level) {
  std::string text;
  text.reserve(level.size());
  for (std::size_t i = 0; i < level.size(); ++i) {
    const char c = level[i];
    if (c != '%') {
      if (mustEscape(static_cast<unsigned char>(c))) return std::nullopt;
      text += c;
      continue;
    }
    if (i + 2 >= level.size()) return std::nullopt;
    const int high = hexValue(level[i + 1]);
    const int low = hexValue(level[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

std::string ObjectID(std::string_view text) {
  std::string id;
  id.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (plain) {
      id += c;
    } else {
      id += fmt::format("_{:02x}", byte);
    }
  }
  return id;
}

Topics::Topics(std::string prefix) : prefix(std::move(prefix)) {}

std::string Topics::Status() const { return prefix + "/status"; }

std::string Topics::DeviceState(std::string_view id) const {
  return fmt::format("{}/device/{}/state", prefix, EscapeLevel(id));
}

std::string Topics::DeviceEvent(std::string_view id) const {
  return fmt::format("{}/device/{}/event", prefix, EscapeLevel(id));
}

std::string Topics::DeviceSet(std::string_view id) const {
  return fmt::format("{}/device/{}/set", prefix, EscapeLevel(id));
}

std::string Topics::HubState(std::string_view id) const {
  return fmt::format("{}/hub/{}/state", prefix, EscapeLevel(id));
}

std::string Topics::DeviceSetPattern() const { return prefix + "/device/+/set"; }
std::string Topics::RoomSetPattern() const { return prefix + "/room/+/set"; }
std::string Topics::GroupSetPattern() const { return prefix + "/group/+/set"; }
std::string Topics::ScriptRunPattern() const { return prefix + "/script/+/run"; }

std::string Topics::Discovery(std::string_view component, std::string_view object) const {
  return fmt::format("{}/{}/{}/{}/config", kDiscoveryPrefix, component, ObjectID(prefix), object);
}

std::optional<Request> Topics::Parse(std::string_view topic) const {
  if (!topic.starts_with(prefix) || topic.size() <= prefix.size() || topic[prefix.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view rest = topic.substr(prefix.size() + 1);
  struct Route {
    std::string_view start;
    std::string_view suffix;
    Request::Kind kind;
  };
  static constexpr Route kRoutes[] = {
      {"device/", "/set", Request::Kind::DeviceSet},
      {"room/", "/set", Request::Kind::RoomSet},
      {"group/", "/set", Request::Kind::GroupSet},
      {"script/", "/run", Request::Kind::ScriptRun},
  };
  for (const Route& route : kRoutes) {
    if (!rest.starts_with(route.start)) continue;
    auto name = levelBefore(rest.substr(route.start.size()), route.suffix);
    if (!name || name->empty()) return std::nullopt;
    return Request{route.kind, std::move(*name)};
  }
  return std::nullopt;
}

std::optional<std::string> PrefixProblem(std::string_view prefix) {
  if (prefix.empty()) return "is empty";
  if (prefix.starts_with('/') || prefix.ends_with('/')) return "begins or ends with \"/\"";
  if (prefix.find("//") != std::string_view::npos) return "has an empty level";
  for (char c : prefix) {
    if (c == '+' || c == '#') return "holds a wildcard (\"+\" or \"#\")";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
  }
  return std::nullopt;
}

}  // namespace quorbel::mqttbridge
