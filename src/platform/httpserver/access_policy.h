// Who may talk to a server: the Host names it answers (a defence against DNS rebinding: a foreign
// name that resolves to this machine must not reach it) and the origins whose pages may use it
// across origins (CORS answers and the WebSocket origin check).
// Constant after construction; safe from any thread, and so are the hooks `InstallOn` gives a
// server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpserver/server.h"

namespace quorbel::platform::httpserver {

class AccessPolicy {
 public:
  // `allowedOrigins` are full origins ("http://panel.home:8080"); `allowedHosts` and
  // `ownHostNames` are names without port. Names compare without regard to case.
  AccessPolicy(std::vector<std::string> allowedOrigins, std::vector<std::string> allowedHosts,
               std::vector<std::string> ownHostNames);

  // True for an IP literal, "localhost", one of the machine's names or an allowed name, with or
  // without a port. An absent (empty) Host header is refused.
  bool HostAllowed(std::string_view hostHeader) const;

  // True for the server's own origin (an origin whose host and port are the request's Host
  // header) and for the listed origins. The own origin stays allowed when origins are listed,
  // since the embedded UI talks to it.
  bool OriginAllowed(std::string_view origin, std::string_view hostHeader) const;

  // The checks of this policy as the server's hooks: the Host check refuses request heads with 403
  // and `hostRefusal` (which tells a person what to change), the origin check refuses WebSocket
  // upgrades, and CORS preflights are answered and permission headers added around the routes.
  void InstallOn(ServerOptions& options, std::string hostRefusal) const;

  enum class Request { Simple, Preflight };
  // The permission headers of a cross-origin answer; none for a request without Origin or from
  // an origin that is not allowed. A preflight also gets the methods and the headers it asked
  // for (`requestedHeaders`, its Access-Control-Request-Headers).
  std::vector<std::pair<std::string, std::string>> CrossOriginHeaders(
      std::string_view origin, std::string_view hostHeader, Request kind,
      std::string_view requestedHeaders) const;

 private:
  std::vector<std::string> allowedOrigins;  // lower case, no trailing "/"
  std::vector<std::string> allowedHosts;    // lower case, own names included
};

}  // namespace quorbel::platform::httpserver
