#include "services/tradfri/bridge_id.h"

#include <fmt/format.h>

namespace quorbel::tradfri {

Result<GatewayAddress> ParseGatewayAddress(std::string_view text) {
  auto address = platform::ParseHubAddress(text, platform::PortRule::Allowed);
  if (!address) return Fail(address.error());
  if (!address->port) address->port = kGatewayPort;
  GatewayAddress gateway{*address, fmt::format("{}:{}", kDriver, address->Authority())};
  return gateway;
}

std::string LightID(std::string_view gatewayID, std::int64_t number) {
  return fmt::format("{}:{}", gatewayID, number);
}

}  // namespace quorbel::tradfri
