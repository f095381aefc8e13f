/*
 * Looks up parameters and headers in a received request and builds unstreamed replies, with error
 * replies passing through the JSON builder so they share its content type.
 */
#include "platform/httpserver/message.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace quorbel::platform::httpserver {

const std::string& Request::Param(std::string_view name) const {
  // Static, so the reference returned for an absent name outlives the call.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

// The view points into this request's headers, so it must not outlive them.
std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (platform::AsciiEqualIgnoringCase(headerName, name)) return value;
  }
  return {};
}

Response TextResponse(int status, std::string text) {
  return Response{status, "text/plain; charset=utf-8", std::move(text), {}, {}};
}

Response JsonResponse(int status, std::string json) {
  return Response{status, "application/json; charset=utf-8", std::move(json), {}, {}};
}

// Messages may quote what a client sent, so bytes that are not UTF-8 are replaced, not thrown on.
Response ErrorResponse(int status, std::string_view message) {
  return JsonResponse(status, nlohmann::json{{"message", message}}.dump(
                                  -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool IsJsonContentType(std::string_view contentType) {
  // Without a semicolon, find gives npos and substr keeps everything; "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and matches.
  std::string_view media = platform::TrimSpaces(contentType.substr(0, contentType.find(';')));
  return platform::AsciiEqualIgnoringCase(media, "application/json");
}

}  // namespace quorbel::platform::httpserver
