// The Nanoleaf driver: Nanoleaf controllers for the shared hub service. A controller is
// "nanoleaf:<IP address>" (no port: its ports are fixed, and its panel stream and touch events
// need an address the sockets take); pairing identifies it by its "device_info" and obtains a
// token while its pairing mode is on, then connects at once; a connection is a `Bridge`, run
// again five seconds after a run that ends.
//
// Thread safety and lifetime: those of the hub service (services/hub/service.h).
#pragma once

#include <memory>

#include "platform/http/http_client.h"
#include "services/hub/hub_kind.h"
#include "services/hub/service.h"
#include "services/nanoleaf/bridge.h"

namespace quorbel::nanoleaf {

inline constexpr hub::HubKind kHubKind{.driver = "nanoleaf",
                                       .port = platform::PortRule::Refused,
                                       .host = hub::HostRule::LiteralOnly,
                                       .id = hub::IDRule::AsGiven,
                                       .defaultPort = kHTTPPort,
                                       .mdnsService = "_nanoleafapi._tcp",
                                       .mdnsIDKey = "id"};

using Service = hub::Service;

// A service with the process's default HTTP client.
std::shared_ptr<Service> NewService(platform::http::ClientOptions clientOptions = {});

}  // namespace quorbel::nanoleaf
