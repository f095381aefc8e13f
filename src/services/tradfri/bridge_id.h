// The IDs of gateways and their lights: "tradfri:<host>:<port>" for a gateway (the port 5684
// when the address names none), "<gateway ID>:<number>" for a light, and the search that finds
// the gateway of a light's ID among the known ones.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hub_address.h"
#include "platform/result.h"

namespace quorbel::tradfri {

inline constexpr std::string_view kDriver = "tradfri";
inline constexpr std::uint16_t kGatewayPort = 5684;

struct GatewayAddress {
  platform::HubAddress address;  // with its port
  std::string id;                // "tradfri:<host>:<port>"
};

// The address of a command's ID after "tradfri:" ("10.0.0.9", "gw.local:5684", "[fe80::1]"),
// checked before use; errors read "invalid hub address ...".
[[nodiscard]] Result<GatewayAddress> ParseGatewayAddress(std::string_view text);

std::string LightID(std::string_view gatewayID, std::int64_t number);

// The gateway ID for `deviceID`: the first of its prefixes of two, three, ... ":"-separated
// parts, short of the whole ID, for which `known` holds.
template <typename Known>
std::optional<std::string> FindGatewayID(std::string_view deviceID, Known&& known) {
  std::size_t end = deviceID.find(':');
  if (end == std::string_view::npos) return std::nullopt;
  for (end = deviceID.find(':', end + 1); end != std::string_view::npos;
       end = deviceID.find(':', end + 1)) {
    const std::string prefix(deviceID.substr(0, end));
    if (known(prefix)) return prefix;
  }
  return std::nullopt;
}

}  // namespace quorbel::tradfri
