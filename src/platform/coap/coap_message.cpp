/*
 * Turns methods into their names and paths into segments and back, working from the arguments
 * alone with no shared state.
 */
#include "platform/coap/coap_message.h"

namespace quorbel::platform::coap {

const char* MethodName(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
  }
  return "?";
}

std::vector<std::string> SplitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  for (;;) {
    const std::size_t slash = path.find('/');
    // When no slash is left, substr takes the rest: "a/" gives "a", then "" on the second pass,
    // which ends the loop.
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

std::string JoinPath(const std::vector<std::string>& segments) {
  if (segments.empty()) return "/";
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path;
}

}  // namespace quorbel::platform::coap
