// Feeds outside input to what the HTTP interface reads from clients (the first byte picks which):
// request paths through the route table and the embedded files, Host and Origin headers through
// the access policy, command bodies through the JSON reader and the command input, colour texts.
// None of it may crash or throw, and every JSON answer must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/jsontools/json_fields.h"
#include "platform/httpserver/access_policy.h"
#include "platform/httpserver/router.h"
#include "platform/httpserver/static_files.h"
#include "services/httpapiv1/color_route.h"
#include "services/httpapiv1/command_input.h"
#include "services/httpapiv1/frontend_files.h"

namespace {

using namespace quorbel::httpapiv1;
using namespace quorbel::platform::httpserver;

void expectJson(const Response& response) {
  if (response.contentType.starts_with("application/json") &&
      !nlohmann::json::accept(response.body)) {
    std::abort();
  }
}

void path(std::string_view text) {
  static const StaticFiles files(FrontendFiles());
  static const Router router = [] {
    Router table;
    table.Add("GET", "/color/:value", [](const Request&) { return TextResponse(200, ""); });
    table.Add("GET", "/*", [](const Request&) { return TextResponse(200, ""); });
    return table;
  }();
  (void)router.Find("GET", text);
  Response response = files.Serve(text);
  expectJson(response);
  for (const auto& [name, value] : response.headers) {
    if (name == "Location" && (!value.starts_with("/") || value.starts_with("//"))) std::abort();
  }
}

void headers(std::string_view text) {
  static const AccessPolicy policy({"http://panel.home"}, {"lights.home"}, {"server"});
  auto split = text.find('\n');
  std::string_view origin = text.substr(0, split);
  std::string_view host = split == std::string_view::npos ? text : text.substr(split + 1);
  (void)policy.HostAllowed(host);
  (void)policy.CrossOriginHeaders(origin, host, AccessPolicy::Request::Preflight, origin);
}

void command(std::string_view text) {
  auto body = quorbel::jsontools::ParseJson(text);
  if (!body) return expectJson(ErrorResponse(400, body.error().Text()));
  auto input = ReadCommandInput(*body);
  if (!input) return expectJson(ErrorResponse(400, input.error().Text()));
  if (auto sent = TakeCommand(*input)) (void)sent->CommandDescription();
  if (!nlohmann::json::accept(CommandInputJson(*input))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      path(text);
      break;
    case 1:
      headers(text);
      break;
    case 2:
      command(text);
      break;
    default:
      expectJson(ColorAnswer(text));
      break;
  }
  return 0;
}
