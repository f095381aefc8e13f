#include "services/hub/hub_kind.h"

#include <fmt/format.h>

namespace quorbel::hub {

Result<Hub> ParseHub(const HubKind& kind, std::string_view address) {
  auto parsed = platform::ParseHubAddress(address, kind.port);
  if (!parsed) return Fail(parsed.error());
  if (kind.host == HostRule::LiteralOnly && !parsed->IsIPLiteral()) {
    return Fail(fmt::format("invalid hub address \"{}\": not an IP address", address));
  }
  Hub hub{fmt::format("{}:{}", kind.driver, address), std::move(*parsed)};
  if (kind.id == IDRule::WithDefaultPort) {
    if (!hub.address.port) hub.address.port = kind.defaultPort;
    hub.id = fmt::format("{}:{}", kind.driver, hub.address.Authority());
  }
  return hub;
}

std::optional<std::string_view> AddressIn(const HubKind& kind, std::string_view id) {
  if (!id.starts_with(kind.driver) || id.size() == kind.driver.size() ||
      id[kind.driver.size()] != ':') {
    return std::nullopt;
  }
  return id.substr(kind.driver.size() + 1);
}

bool BelongsTo(std::string_view deviceID, std::string_view hubID) {
  return deviceID.starts_with(hubID) &&
         (deviceID.size() == hubID.size() || deviceID[hubID.size()] == ':');
}

}  // namespace quorbel::hub
