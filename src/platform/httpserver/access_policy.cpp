#include "platform/httpserver/access_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/text.h"

namespace quorbel::platform::httpserver {
namespace {

bool isIPv4(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host header, "" when it is not of the form host[:port] or [v6][:port].
std::string_view hostPart(std::string_view header, bool* bracketed) {
  *bracketed = !header.empty() && header.front() == '[';
  if (*bracketed) {
    auto close = header.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = header.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return {};
    return header.substr(1, close - 1);
  }
  auto colon = header.find(':');
  if (colon == std::string_view::npos) return header;
  if (!allDigits(header.substr(colon + 1))) return {};
  return header.substr(0, colon);
}

}  // namespace

AccessPolicy::AccessPolicy(std::vector<std::string> origins, std::vector<std::string> hosts,
                           std::vector<std::string> ownHostNames) {
  for (const std::string& origin : origins) {
    std::string_view trimmed = origin;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    allowedOrigins.push_back(AsciiLower(trimmed));
  }
  for (const auto* list : {&hosts, &ownHostNames}) {
    for (const std::string& host : *list) allowedHosts.push_back(AsciiLower(host));
  }
  allowedHosts.emplace_back("localhost");
}

bool AccessPolicy::HostAllowed(std::string_view hostHeader) const {
  bool bracketed = false;
  std::string host(hostPart(hostHeader, &bracketed));
  if (host.empty()) return false;
  if (bracketed) return isIPv6(host);
  if (isIPv4(host)) return true;
  std::string name = AsciiLower(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return std::find(allowedHosts.begin(), allowedHosts.end(), name) != allowedHosts.end();
}

bool AccessPolicy::OriginAllowed(std::string_view origin, std::string_view hostHeader) const {
  std::string lower = AsciiLower(origin);
  if (std::find(allowedOrigins.begin(), allowedOrigins.end(), lower) != allowedOrigins.end()) {
    return true;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!std::string_view(lower).starts_with(scheme)) continue;
    std::string_view hostAndPort = std::string_view(lower).substr(scheme.size());
    return !hostAndPort.empty() && hostAndPort == AsciiLower(hostHeader);
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> AccessPolicy::CrossOriginHeaders(
    std::string_view origin, std::string_view hostHeader, Request kind,
    std::string_view requestedHeaders) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (origin.empty() || !OriginAllowed(origin, hostHeader)) return headers;
  headers.emplace_back("Access-Control-Allow-Origin", origin);
  headers.emplace_back("Vary", "Origin");
  if (kind == Request::Preflight) {
    headers.emplace_back("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
    if (!requestedHeaders.empty()) {
      headers.emplace_back("Access-Control-Allow-Headers", requestedHeaders);
    }
  }
  return headers;
}

void AccessPolicy::InstallOn(ServerOptions& options, std::string hostRefusal) const {
  using HttpRequest = httpserver::Request;
  auto policy = std::make_shared<const AccessPolicy>(*this);
  options.screenHead = [policy, hostRefusal = std::move(hostRefusal)](
                           const HttpRequest& head) -> std::optional<Response> {
    if (policy->HostAllowed(head.HeaderValue("Host"))) return std::nullopt;
    return TextResponse(403, hostRefusal);
  };
  options.screenUpgrade = [policy](const HttpRequest& upgrade) -> std::optional<Response> {
    std::string_view origin = upgrade.HeaderValue("Origin");
    if (origin.empty() || policy->OriginAllowed(origin, upgrade.HeaderValue("Host"))) {
      return std::nullopt;
    }
    return ErrorResponse(403, "Forbidden");
  };
  options.wrapRoutes = [policy](const HttpRequest& request, const Handler& route) {
    std::string_view origin = request.HeaderValue("Origin");
    std::string_view host = request.HeaderValue("Host");
    if (request.method == "OPTIONS" && !origin.empty() &&
        !request.HeaderValue("Access-Control-Request-Method").empty()) {
      Response preflight{204, "", "", {}, {}};
      preflight.headers = policy->CrossOriginHeaders(
          origin, host, Request::Preflight, request.HeaderValue("Access-Control-Request-Headers"));
      return preflight;
    }
    Response response = route(request);
    auto permission = policy->CrossOriginHeaders(origin, host, Request::Simple, {});
    response.headers.insert(response.headers.end(), permission.begin(), permission.end());
    return response;
  };
}

}  // namespace quorbel::platform::httpserver
