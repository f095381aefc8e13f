// A route table: method + path patterns whose segments are literals, ":name" parameters or a
// final "*" that takes the rest of the path; and the percent-decoding of path segments.
//
// A `Router` is filled on one thread before the server starts and is read-only afterwards, so
// `Find` may then run on any number of server threads at once. Handlers run on server threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpserver/message.h"
#include "platform/result.h"

namespace quorbel::platform::httpserver {

// Decodes %XX escapes; a malformed escape or an encoded NUL gives nothing.
std::optional<std::string> PercentDecode(std::string_view text);

// The value of the first parameter `name` of a query ("match=hue%3A*&limit=5"), decoded as forms
// encode it: "+" is a space, then %XX escapes. Nothing when there is no such parameter (a bare
// "name" has the empty value); an error when the value does not decode.
[[nodiscard]] Result<std::optional<std::string>> QueryValue(std::string_view query,
                                                            std::string_view name);

class Router {
 public:
  // `pattern` starts with "/"; "*" only as the last segment.
  void Add(std::string method, std::string_view pattern, Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: no route for this method and path
    bool pathKnown = false;            // some route has this path with another method
    std::map<std::string, std::string, std::less<>> params;
  };
  // The first route, in registration order, whose method and pattern fit. HEAD falls back to the
  // GET routes. A parameter segment that does not decode does not match. Every "/" counts:
  // "//a" has an empty first segment.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum class Kind { Literal, Parameter, Rest };
    Kind kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  static bool fits(const Route& route, const std::vector<std::string_view>& parts,
                   std::map<std::string, std::string, std::less<>>* params);

  std::vector<Route> routes;
};

}  // namespace quorbel::platform::httpserver
