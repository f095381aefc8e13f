// Hub addresses taken from commands ("10.0.0.20", "bridge.local:8443", "[fe80::1]"), checked
// before any of them goes into a URL or a socket call. A text that is not a host name, an IPv4
// literal or an IPv6 literal (with an optional port where the hub kind allows one) is refused,
// so that "/", "?", "#", "@", blanks and control characters never reach a request.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quorbel::platform {

enum class PortRule {
  Allowed,  // "host:port" and "[v6]:port" are accepted
  Refused,  // a port is an error; an IPv6 literal may then also stand without brackets
};

struct HubAddress {
  std::string host;  // without brackets
  std::optional<std::uint16_t> port;
  bool ipv6 = false;

  // The host as it goes into a URL: IPv6 literals in brackets.
  std::string URLHost() const;
  // URLHost, then ":port" when a port was given.
  std::string Authority() const;
  // An IPv4 or IPv6 literal rather than a host name (sockets take literals only).
  bool IsIPLiteral() const;
};

// Errors read "invalid hub address \"<text>\"" and say why.
[[nodiscard]] Result<HubAddress> ParseHubAddress(std::string_view text, PortRule rule);

}  // namespace quorbel::platform
