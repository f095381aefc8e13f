// The Hue driver: Philips Hue bridges for the shared hub service. A bridge is "hue:<host>" with
// an optional port; pairing waits for its link button and records the bridge's public key and
// the entertainment stream's key with the application key ("certificatePin" and "clientKey" in
// the extras), then connects at once; a connection is a `Bridge`, run again five seconds after a
// run that ends.
//
// Thread safety and lifetime: those of the hub service (services/hub/service.h).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "services/hub/hub_kind.h"
#include "services/hub/service.h"

namespace quorbel::hue {

inline constexpr std::string_view kCertificatePin = "certificatePin";
// The key of the entertainment stream that pairing obtained (32 hex digits), kept with the
// credentials: it never goes into a log or an answer.
inline constexpr std::string_view kClientKey = "clientKey";

inline constexpr hub::HubKind kHubKind{.driver = "hue",
                                       .port = platform::PortRule::Allowed,
                                       .host = hub::HostRule::NameOrLiteral,
                                       .id = hub::IDRule::AsGiven,
                                       .defaultPort = 443,
                                       .mdnsService = "_hue._tcp",
                                       .mdnsIDKey = "bridgeid"};

struct ServiceOptions {
  std::chrono::nanoseconds reconnectDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds pairingLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds searchTimeout = std::chrono::seconds(30);
  // Each bridge's budgets, as the vendor advises: light requests and grouped_light requests a
  // second; grouped requests are not used at 0.
  int lightRequestsPerSecond = 10;
  int groupRequestsPerSecond = 1;
  // Frames a second of an entertainment stream, at most kMostFramesPerSecond.
  int streamFramesPerSecond = 25;
};

inline constexpr int kMostFramesPerSecond = 50;

using Service = hub::Service;

// A service with no bridges yet.
std::shared_ptr<Service> NewService(ServiceOptions options = {});

}  // namespace quorbel::hue
