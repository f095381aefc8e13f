/*
 * Matches a request's method and path against registered patterns, and decodes the escapes in
 * paths and queries. Add turns a pattern into segments, and Find cuts the request path with the
 * same splitPath, so fits can compare the two lists position by position. The split comes before
 * any decoding, so an escaped %2F stays inside its segment instead of separating two.
 */
#include "platform/httpserver/router.h"

#include <algorithm>
#include <cassert>

#include "platform/text.h"

namespace quorbel::platform::httpserver {
namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return platform::Split(path, '/');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: at i = 0 "%41" passes, since 2 < 3, while "%4" fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

Result<std::optional<std::string>> QueryValue(std::string_view query, std::string_view name) {
  for (std::string_view pair : platform::Split(query, '&')) {
    const auto equals = pair.find('=');
    // The name is compared as sent, undecoded; without "=", substr up to npos is the whole pair.
    if (pair.substr(0, equals) != name) continue;
    std::string value(equals == std::string_view::npos ? std::string_view()
                                                       : pair.substr(equals + 1));
    // Must precede the decoding: "a%2Bb+c" becomes "a+b c", while the other order would lose the
    // escaped plus.
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decoded = PercentDecode(value);
    if (!decoded) return Fail("invalid query parameter \"" + std::string(name) + "\"");
    return std::optional<std::string>(std::move(*decoded));
  }
  return std::optional<std::string>();
}

void Router::Add(std::string method, std::string_view pattern, Handler handler) {
  assert(!pattern.empty() && pattern.front() == '/');
  Route route{std::move(method), {}, std::move(handler)};
  for (std::string_view part : splitPath(pattern)) {
    assert(route.segments.empty() || route.segments.back().kind != Segment::Kind::Rest);
    if (part == "*") {
      route.segments.push_back({Segment::Kind::Rest, "*"});
    } else if (!part.empty() && part.front() == ':') {
      route.segments.push_back({Segment::Kind::Parameter, std::string(part.substr(1))});
    } else {
      route.segments.push_back({Segment::Kind::Literal, std::string(part)});
    }
  }
  routes.push_back(std::move(route));
}

bool Router::fits(const Route& route, const std::vector<std::string_view>& parts,
                  std::map<std::string, std::string, std::less<>>* params) {
  std::size_t i = 0;
  for (const Segment& segment : route.segments) {
    if (segment.kind == Segment::Kind::Rest) {
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest.append(parts[j]);
      }
      (*params)["*"] = std::move(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    if (segment.kind == Segment::Kind::Literal) {
      if (parts[i] != segment.text) return false;
    } else {
      auto decoded = PercentDecode(parts[i]);
      if (!decoded) return false;
      (*params)[segment.text] = std::move(*decoded);
    }
    ++i;
  }
  return i == parts.size();
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  auto parts = splitPath(path);
  Match match;
  auto search = [&](std::string_view wanted) {
    for (const Route& route : routes) {
      // Fresh for each route, because fits may store some parameters before a later segment fails.
      std::map<std::string, std::string, std::less<>> params;
      if (!fits(route, parts, &params)) continue;
      if (route.method != wanted) {
        // Stays set even if a later route matches, so callers must look at handler first.
        match.pathKnown = true;
        continue;
      }
      // Points into routes, so an Add after this may reallocate the vector and leave it dangling.
      match.handler = &route.handler;
      match.params = std::move(params);
      return true;
    }
    return false;
  };
  // The full HEAD pass comes first, so a HEAD route wins over a GET route registered before it.
  if (!search(method) && method == "HEAD") search("GET");
  return match;
}

}  // namespace quorbel::platform::httpserver
