#include "platform/hub_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace quorbel::platform {

namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

bool isLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 1123 names: dot-separated labels of letters, digits and inner hyphens; one trailing dot
// (a fully qualified name) is allowed. Dotted quads are names of this shape too, so they pass
// here and are told apart by the caller.
bool isHostName(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxHostName) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabel) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return isLetterOrDigit(c) || c == '-'; })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool isIPv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool looksNumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

Result<std::uint16_t> parsePort(std::string_view digits) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value == 0 || value > 65535) {
    return Fail("bad port");
  }
  return static_cast<std::uint16_t>(value);
}

Error invalid(std::string_view text, std::string_view why) {
  return Error(fmt::format("invalid hub address \"{}\": {}", text, why));
}

}  // namespace

std::string HubAddress::URLHost() const { return ipv6 ? "[" + host + "]" : host; }

std::string HubAddress::Authority() const {
  return port ? URLHost() + ":" + std::to_string(*port) : URLHost();
}

bool HubAddress::IsIPLiteral() const {
  in_addr ipv4{};
  return ipv6 || inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
}

Result<HubAddress> ParseHubAddress(std::string_view text, PortRule rule) {
  // Shown in the error as given, except that control characters would garble a log line.
  std::string shown;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte < 0x20 || byte == 0x7f ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
  }
  if (text.empty()) return Fail(invalid(shown, "empty"));

  HubAddress address;
  std::string_view hostPart = text;
  std::optional<std::string_view> portPart;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail(invalid(shown, "unclosed bracket"));
    hostPart = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(invalid(shown, "text after the bracket"));
      portPart = rest.substr(1);
    }
    if (!isIPv6(std::string(hostPart))) return Fail(invalid(shown, "not an IPv6 address"));
    address.ipv6 = true;
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    // Unbracketed IPv6: only where no port can follow, else "a::1:80" would be ambiguous.
    if (rule == PortRule::Allowed || !isIPv6(std::string(text))) {
      return Fail(invalid(shown, "an IPv6 address needs brackets"));
    }
    address.ipv6 = true;
  } else {
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
      hostPart = text.substr(0, colon);
      portPart = text.substr(colon + 1);
    }
    if (!isHostName(hostPart)) return Fail(invalid(shown, "not a host name or IP address"));
    in_addr ipv4{};
    if (looksNumeric(hostPart) && inet_pton(AF_INET, std::string(hostPart).c_str(), &ipv4) != 1) {
      return Fail(invalid(shown, "not an IPv4 address"));
    }
  }
  address.host = std::string(hostPart);
  if (portPart) {
    if (rule == PortRule::Refused) return Fail(invalid(shown, "no port may be given"));
    auto port = parsePort(*portPart);
    if (!port) return Fail(invalid(shown, "bad port"));
    address.port = *port;
  }
  return address;
}

}  // namespace quorbel::platform
