// What passes between a CoAP client and server of ours: the request methods, the answers, and
// request paths as Uri-Path segments.
//
// Values and pure functions; safe to use from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorbel::platform::coap {

enum class Method { Get, Post, Put };

// "GET", "POST", "PUT"
const char* MethodName(Method method);

// A response code in the dotted form's digits: class times 100 plus detail (2.05 Content is 205).
struct Response {
  int code = 0;
  std::string payload;

  bool Success() const { return code / 100 == 2; }
};

// The Uri-Path segments of a path: "/15001/65537" gives "15001" and "65537"; a trailing "/" gives
// an empty last segment ("/15001/" is "15001" and ""), as a URI's path does; "" and "/" give none.
std::vector<std::string> SplitPath(std::string_view path);

// The path of the segments: "/" before each; "/" alone for none. The inverse of SplitPath.
std::string JoinPath(const std::vector<std::string>& segments);

}  // namespace quorbel::platform::coap
