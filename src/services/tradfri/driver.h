// The TRÅDFRI driver: IKEA TRÅDFRI gateways for the shared hub service. A gateway is
// "tradfri:<host>:<port>" (5684 when a command names no port); pairing trades the security code
// printed on it for an identity and key of the server's own, then connects at once; a connection
// is a `Bridge`, run again after a pause when its session cannot be opened or the gateway stopped
// answering. Gateways are never searched for: the IKEA app finds them.
//
// Thread safety and lifetime: those of the hub service (services/hub/service.h).
#pragma once

#include <memory>

#include "services/hub/hub_kind.h"
#include "services/hub/service.h"
#include "services/tradfri/bridge.h"

namespace quorbel::tradfri {

inline constexpr hub::HubKind kHubKind{.driver = "tradfri",
                                       .port = platform::PortRule::Allowed,
                                       .host = hub::HostRule::NameOrLiteral,
                                       .id = hub::IDRule::WithDefaultPort,
                                       .defaultPort = kGatewayPort,
                                       .mdnsService = "_coap._udp",
                                       .mdnsInstancePrefix = "gw-"};

using Options = BridgeOptions;
using Service = hub::Service;

// The service as the entry point joins it, after the Hue service. Quiets the CoAP library first:
// its own log output is discarded and it never ends the process.
std::shared_ptr<Service> NewService(Options options = {});

}  // namespace quorbel::tradfri
