#include "services/httpapiv1/service.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "device/pointer.h"
#include "events/started.h"
#include "internal/jsontools/json_fields.h"
#include "platform/httpserver/access_policy.h"
#include "platform/text.h"
#include "services/httpapiv1/cache_control.h"
#include "services/httpapiv1/color_route.h"
#include "services/httpapiv1/command_input.h"
#include "services/httpapiv1/frontend_files.h"
#include "services/httpapiv1/stored_answer.h"
#include "services/uistate/patch.h"

namespace quorbel::httpapiv1 {
namespace {

using platform::httpserver::AccessPolicy;
using platform::httpserver::ErrorResponse;
using platform::httpserver::JsonResponse;
using platform::httpserver::Request;
using platform::httpserver::Response;
using platform::httpserver::ServerOptions;
using platform::httpserver::TextResponse;
using platform::httpserver::WebSocketFeed;

// A subscription's feed that counts itself among the open ones while it lives.
class CountedFeed final : public WebSocketFeed {
 public:
  CountedFeed(std::unique_ptr<WebSocketFeed> feed, std::atomic<std::size_t>& open)
      : feed(std::move(feed)), open(open) {
    open.fetch_add(1);
  }
  ~CountedFeed() override { open.fetch_sub(1); }
  Step Next(Clock::time_point now) override { return feed->Next(now); }
  void Written(Clock::time_point now) override { feed->Written(now); }

 private:
  const std::unique_ptr<WebSocketFeed> feed;
  std::atomic<std::size_t>& open;
};

// The same token, compared in a time that does not tell how much of it was right.
bool sameToken(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace

Service::Service(const Options& options)
    : files(FrontendFiles()),
      resolver(options.resolver),
      databaseHealth(options.databaseHealth),
      metricsText(options.metricsText),
      metricsToken(options.metricsToken),
      live(options.quietLimit) {}

Service::~Service() = default;

void Service::HandleEvent(EventBus* eventBus, const EventPtr& event) {
  if (As<uistate::Patch>(event)) return live.Apply(std::span(&event, 1));
  if (const auto* batch = As<uistate::PatchBatch>(event)) return live.Apply(batch->Patches);
  if (As<events::Started>(event)) {
    std::lock_guard lock(mu);
    bus = eventBus;
    return;
  }
  if (const auto* found = As<events::HubsDiscovered>(event)) {
    nlohmann::json hubs = nlohmann::json::array();
    for (const events::DiscoveredHub& hub : found->Hubs) hubs.push_back(events::ToJson(hub));
    std::string text = nlohmann::json{{"hubs", std::move(hubs)}}.dump();
    std::lock_guard lock(mu);
    discovered = std::move(text);
    return;
  }
  if (auto heard = RecentEventOf(*event, std::chrono::system_clock::now())) {
    recentEvents.Add(std::move(*heard));
  }
}

bool Service::Hears(std::string_view audience) const { return audience == uistate::kPatchAudience; }

std::uint16_t Service::Port() const { return server ? server->Port() : 0; }

Response Service::health() {
  Health health;
  if (databaseHealth) health.database = databaseHealth();
  {
    std::lock_guard lock(mu);
    health.bus = stopping.load() ? "stopping" : bus != nullptr ? "running" : "starting";
  }
  for (const auto& [id, hub] : live.Current()->Hubs) {
    // Failed, unreachable or refusing its key: every state but those on the way to connected.
    if (hub->State == uistate::kHubConnected) {
      ++health.hubsConnected;
    } else if (hub->State != uistate::kHubConnecting && hub->State != uistate::kHubPaired) {
      ++health.hubsFailed;
    }
  }
  return JsonResponse(HealthStatus(health), HealthJson(health));
}

Response Service::command(const Request& request) {
  static platform::MetricFamily& answered = platform::ProcessMetrics().Counters(
      "quorbel4_http_commands_total",
      "POST /command requests by the status of their answer: 200 accepted, 429 refused while "
      "too many commands wait, others refused as unreadable or while the server starts or stops.",
      {"code"});
  Response response = answerCommand(request);
  if (!response.later) {
    answered.CounterWith({std::to_string(response.status)}).Add();
    return response;
  }
  // An answer that comes later is counted when it is given; the first one given is the one sent.
  auto counted = std::make_shared<std::atomic<bool>>(false);
  auto count = [counted](const Response& given) {
    if (!counted->exchange(true)) answered.CounterWith({std::to_string(given.status)}).Add();
  };
  platform::httpserver::Later& later = *response.later;
  later.start = [start = std::move(later.start), count](platform::httpserver::Answer answer) {
    start([count, answer = std::move(answer)](Response given) {
      count(given);
      answer(std::move(given));
    });
  };
  later.expired = [expired = std::move(later.expired), count] {
    Response given = expired();
    count(given);
    return given;
  };
  return response;
}

Response Service::answerCommand(const Request& request) {
  if (stopping.load()) return TextResponse(503, "Shutting down");
  nlohmann::json body;
  if (!request.body.empty()) {
    if (!platform::httpserver::IsJsonContentType(request.HeaderValue("Content-Type")))
      return ErrorResponse(415, "Unsupported Media Type");
    auto parsed = jsontools::ParseJson(request.body);
    if (!parsed) return ErrorResponse(400, parsed.error().Text());
    body = std::move(*parsed);
  }
  auto input = ReadCommandInput(body);
  if (!input) return ErrorResponse(400, input.error().Text());
  if (auto fits = CheckStorable(*input); !fits) return ErrorResponse(400, fits.error().Text());
  auto waitStored = WaitsForStorage(request.query);
  if (!waitStored) return ErrorResponse(400, waitStored.error().Text());
  if (*waitStored) {
    if (auto offered = CanWaitForStorage(*input); !offered)
      return ErrorResponse(400, offered.error().Text());
  }
  EventBus* target;
  {
    std::lock_guard lock(mu);
    target = bus;
  }
  if (target == nullptr) return TextResponse(413, "Waiting for bus");
  if (target->CommandBacklog() > commandBacklogLimit) {
    Response busy = TextResponse(429, "Too many commands waiting, try again shortly");
    busy.headers.emplace_back("Retry-After", "1");
    return busy;
  }
  CommandPtr command = TakeCommand(*input);
  if (!command) return TextResponse(400, "No supported command found in input");
  if (!*waitStored) {
    target->RunCommand(command);
    return JsonResponse(200, CommandInputJson(*input));
  }
  auto trail = std::make_shared<Trail>();
  target->RunCommand(command, trail);
  Response waiting;
  waiting.later = StoredAnswer(trail, CommandInputJson(*input), storedWaitLimit);
  return waiting;
}

// What an assign of the pattern would take, in the same order: the resolver's own matcher.
Response Service::resolve(const Request& request) {
  auto match = platform::httpserver::QueryValue(request.query, "match");
  if (!match) return ErrorResponse(400, match.error().Text());
  const std::string pattern = match->value_or("");
  // The empty pattern compiles, but resolves to no device by rule.
  const bool valid = resolver && !pattern.empty() && resolver->CompileMatcher(pattern).has_value();
  nlohmann::json devices = nlohmann::json::array();
  if (valid) {
    for (const device::Pointer& pointer : resolver->Resolve(pattern)) devices.push_back(pointer.ID);
  }
  return JsonResponse(200, nlohmann::json{{"valid", valid}, {"devices", devices}}.dump());
}

Response Service::recent(const Request& request) {
  auto limit = platform::httpserver::QueryValue(request.query, "limit");
  if (!limit) return ErrorResponse(400, limit.error().Text());
  std::size_t count = kRecentEventsKept;
  if (*limit) {
    const std::string& text = **limit;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return ErrorResponse(400, "invalid limit \"" + text + "\"");
    }
  }
  nlohmann::json events = nlohmann::json::array();
  for (const RecentEvent& event : recentEvents.Newest(count)) events.push_back(ToJson(event));
  return JsonResponse(200, nlohmann::json{{"events", std::move(events)}}.dump());
}

Response Service::discover() {
  std::lock_guard lock(mu);
  return JsonResponse(200, discovered);
}

Response Service::metrics(const Request& request) {
  if (!metricsToken.empty()) {
    const std::string_view authorization = request.HeaderValue("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    const bool given =
        authorization.size() > kBearer.size() &&
        platform::AsciiEqualIgnoringCase(authorization.substr(0, kBearer.size()), kBearer);
    if (!given || !sameToken(authorization.substr(kBearer.size()), metricsToken)) {
      Response refused = TextResponse(401, "Unauthorized");
      refused.headers.emplace_back("WWW-Authenticate", "Bearer");
      return refused;
    }
  }
  Response answer = TextResponse(200, metricsText());
  answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
  return answer;
}

ServerOptions Service::routes(const Options& settings) {
  ServerOptions options;
  options.listen = settings.listen;
  options.maxBodyBytes = kMaxBodyBytes;
  options.maxConnections = settings.maxConnections;
  options.maxWebSockets = settings.maxSubscribers;
  options.servingFailed = settings.servingFailed;
  AccessPolicy(settings.allowedOrigins, settings.allowedHosts, settings.ownHostNames)
      .InstallOn(options, std::string(kHostRefusal));
  options.routes.Add("GET", "/color/:value",
                     [](const Request& request) { return ColorAnswer(request.Param("value")); });
  options.routes.Add("GET", "/state",
                     [this](const Request&) { return JsonResponse(200, *live.StateJson()); });
  options.routes.Add("GET", "/healthz", [this](const Request&) { return health(); });
  options.routes.Add("POST", "/command",
                     [this](const Request& request) { return command(request); });
  options.routes.Add("GET", "/resolve",
                     [this](const Request& request) { return resolve(request); });
  options.routes.Add("GET", "/events", [this](const Request& request) { return recent(request); });
  options.routes.Add("GET", "/discover", [this](const Request&) { return discover(); });
  if (metricsText) {
    options.routes.Add("GET", "/metrics",
                       [this](const Request& request) { return metrics(request); });
  }
  options.routes.Add("GET", "/*", [this](const Request& request) {
    Response served = files.Serve(request.path, request.HeaderValue("Accept-Encoding"));
    if (served.status == 200) {
      served.headers.emplace_back("Cache-Control", std::string(CacheControlFor(request.path)));
    }
    return served;
  });
  options.webSockets.push_back(
      {"/subscribe", [this](std::function<void()> wake) -> std::unique_ptr<WebSocketFeed> {
         return std::make_unique<CountedFeed>(live.OpenPatchList(std::move(wake), Clock::now()),
                                              patchListSubscribers);
       }});
  options.webSockets.push_back(
      {"/subscribe-simple", [this](std::function<void()> wake) -> std::unique_ptr<WebSocketFeed> {
         return std::make_unique<CountedFeed>(live.OpenChangedEntries(std::move(wake)),
                                              changedEntriesSubscribers);
       }});
  return options;
}

Result<std::shared_ptr<Service>> New(Options options) {
  auto service = std::make_shared<Service>(options);
  service->commandBacklogLimit = options.commandBacklogLimit;
  service->storedWaitLimit = options.storedWaitLimit;
  auto server = platform::httpserver::Server::New(service->routes(options));
  if (!server) return Fail(server.error());
  service->server = std::move(*server);
  service->connectionMetrics =
      platform::ProcessMetrics().Collect([raw = service.get()](platform::MetricSink& sink) {
        const std::size_t patchLists = raw->patchListSubscribers.load();
        const std::size_t changedEntries = raw->changedEntriesSubscribers.load();
        const std::size_t webSockets = patchLists + changedEntries;
        const std::size_t open = raw->server->OpenConnections();
        sink.Family("quorbel4_http_connections",
                    "Connections the HTTP interface serves, by kind: plain HTTP (keep-alive "
                    "included) or WebSocket.",
                    platform::MetricKind::Gauge, {"kind"});
        sink.Sample({"http"}, static_cast<double>(open > webSockets ? open - webSockets : 0));
        sink.Sample({"websocket"}, static_cast<double>(webSockets));
        sink.Family("quorbel4_http_subscribers", "Open live subscriptions, by path.",
                    platform::MetricKind::Gauge, {"path"});
        sink.Sample({"/subscribe"}, static_cast<double>(patchLists));
        sink.Sample({"/subscribe-simple"}, static_cast<double>(changedEntries));
        // The hubs as the UI state tells them: connected means it answered lately.
        const auto picture = raw->live.Current();
        sink.Family("quorbel4_hub_connected",
                    "1 while a hub is connected (it answered within the last minute), 0 otherwise.",
                    platform::MetricKind::Gauge, {"hub", "state"});
        for (const auto& [id, hub] : picture->Hubs) {
          sink.Sample({id, hub->State}, hub->State == uistate::kHubConnected ? 1 : 0);
        }
      });
  return service;
}

}  // namespace quorbel::httpapiv1
