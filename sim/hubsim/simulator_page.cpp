#include "sim/hubsim/simulator_page.h"

#include <charconv>

#include "internal/jsontools/json_fields.h"
#include "platform/httpserver/access_policy.h"
#include "platform/httpserver/server.h"

namespace quorbel::sim {
namespace {

using nlohmann::json;
namespace httpserver = platform::httpserver;

}  // namespace

SimulatorPage::SimulatorPage(std::vector<RunningHub*> hubs) : hubs(std::move(hubs)) {}

SimulatorPage::~SimulatorPage() = default;

std::uint16_t SimulatorPage::Port() const { return server->Port(); }

Result<std::unique_ptr<SimulatorPage>> SimulatorPage::Start(const std::string& listen,
                                                            std::vector<RunningHub*> hubs) {
  std::unique_ptr<SimulatorPage> page(new SimulatorPage(std::move(hubs)));
  const SimulatorPage* self = page.get();
  httpserver::ServerOptions options;
  options.listen = listen;
  options.maxBodyBytes = 64 * 1024;
  // No names but the loopback ones: a page of another site reaching this one through a name of
  // its own (DNS rebinding) is refused before anything runs.
  const httpserver::AccessPolicy hosts({}, {}, {});
  options.screenHead =
      [hosts](const httpserver::Request& head) -> std::optional<httpserver::Response> {
    if (hosts.HostAllowed(head.HeaderValue("Host"))) return std::nullopt;
    return httpserver::TextResponse(403,
                                    "Host not allowed: open the page by an IP address or as "
                                    "localhost");
  };
  options.routes.Add("GET", "/", [](const httpserver::Request&) {
    httpserver::Response response;
    response.contentType = "text/html; charset=utf-8";
    response.body = SimulatorPageHtml();
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  });
  options.routes.Add("GET", "/hubs.json", [self](const httpserver::Request&) {
    json views = json::array();
    for (std::size_t index = 0; index < self->hubs.size(); ++index) {
      json view = self->hubs[index]->View();
      view["index"] = index;
      views.push_back(std::move(view));
    }
    return httpserver::JsonResponse(200, json{{"hubs", std::move(views)}}.dump());
  });
  options.routes.Add("POST", "/hubs/:index/act", [self](const httpserver::Request& request) {
    const std::string& text = request.Param("index");
    std::size_t index = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (error != std::errc() || end != text.data() + text.size() || index >= self->hubs.size()) {
      return httpserver::ErrorResponse(404, "no such hub");
    }
    if (!httpserver::IsJsonContentType(request.HeaderValue("Content-Type"))) {
      return httpserver::ErrorResponse(415, "an action is JSON (Content-Type: application/json)");
    }
    auto action = jsontools::ParseJson(request.body);
    if (!action) return httpserver::ErrorResponse(400, action.error().Text());
    if (!action->is_object()) return httpserver::ErrorResponse(400, "an action is a JSON object");
    if (auto done = self->hubs[index]->Act(*action); !done) {
      return httpserver::ErrorResponse(400, done.error().Text());
    }
    return httpserver::JsonResponse(200, R"({"done":true})");
  });
  auto server = httpserver::Server::New(std::move(options));
  if (!server) return Fail(server.error().Wrap("simulator page"));
  page->server = std::move(*server);
  return page;
}

}  // namespace quorbel::sim
