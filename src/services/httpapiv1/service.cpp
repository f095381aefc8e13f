#include "services/httpapiv1/service.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "bus/event_bus.h"
#include "device/pointer.h"
#include "events/started.h"
#include "internal/gentools/text.h"
#include "platform/json_reading.h"
#include "services/httpapiv1/access_policy.h"
#include "services/httpapiv1/cache_control.h"
#include "services/httpapiv1/color_route.h"
#include "services/httpapiv1/command_input.h"
#include "services/httpapiv1/frontend_files.h"
#include "services/httpapiv1/messages.h"
#include "services/uistate/patch.h"
#include "services/uistate/patch_footprint.h"

namespace quorbel::httpapiv1 {
namespace {

using platform::httpserver::ErrorResponse;
using platform::httpserver::JsonResponse;
using platform::httpserver::Request;
using platform::httpserver::Response;
using platform::httpserver::ServerOptions;
using platform::httpserver::TextResponse;

// Only JSON is read, so that a cross-site form (which cannot send JSON without a preflight)
// cannot post a command.
bool isJson(std::string_view contentType) {
  std::string_view media = gentools::TrimSpaces(contentType.substr(0, contentType.find(';')));
  return gentools::AsciiEqualIgnoringCase(media, "application/json");
}

// What a patch is about, for the queues that keep only the newest patch of each subject: the
// entries it names, each with its kind and length so that no two lists of entries read alike.
std::string patchSubject(const uistate::Patch& patch) {
  std::string subject;
  auto name = [&](char kind, std::string_view key) {
    subject += kind;
    subject += std::to_string(key.size());
    subject += ':';
    subject += key;
  };
  if (patch.Device) name('d', patch.Device->ID);
  if (patch.Assignment) name('a', patch.Assignment->ID.String());
  if (patch.Script) name('s', patch.Script->Name);
  if (patch.Trigger) name('t', patch.Trigger->ID.String());
  if (patch.TriggerRun) name('t', patch.TriggerRun->ID.String());
  if (patch.Hub) name('h', patch.Hub->ID);
  if (patch.Variable) name('v', patch.Variable->Scope);
  return subject;
}

// A patch that removes its entry: the entry's subject number may go to another one. A removed
// variable may leave its scope behind; a later patch of the scope then simply takes a new number.
bool deletes(const uistate::Patch& patch) {
  return (patch.Device && patch.Device->Delete) || (patch.Assignment && patch.Assignment->Delete) ||
         (patch.Script && script::LinesOf(patch.Script->Lines).empty()) ||
         (patch.Trigger && patch.Trigger->Delete) || (patch.Hub && patch.Hub->Delete) ||
         (patch.Variable && patch.Variable->Value.empty());
}

}  // namespace

Service::Service(const Options& options)
    : files(FrontendFiles()),
      resolver(options.resolver),
      quietLimit(options.quietLimit),
      subs(std::make_shared<const QueueList>()) {}

Service::~Service() = default;

void Service::HandleEvent(EventBus* eventBus, const EventPtr& event) {
  if (As<uistate::Patch>(event)) return apply(std::span(&event, 1));
  if (const auto* batch = As<uistate::PatchBatch>(event)) return apply(batch->Patches);
  if (As<events::Started>(event)) {
    std::lock_guard lock(mu);
    bus = eventBus;
    return;
  }
  if (auto heard = RecentEventOf(*event, std::chrono::system_clock::now())) {
    recentEvents.Add(std::move(*heard));
  }
}

void Service::apply(std::span<const EventPtr> patches) {
  std::shared_ptr<const QueueList> receivers;
  {
    std::lock_guard lock(mu);
    data.Apply(patches);
    receivers = subs;
  }
  if (receivers->empty()) {
    // Nobody to number them for; a gone entry's number is free all the same.
    for (const EventPtr& event : patches) {
      const auto& patch = static_cast<const uistate::Patch&>(*event);
      if (deletes(patch)) subjects.Release(patchSubject(patch));
    }
    return;
  }
  // Numbered, and measured for the queues that want it, once for all the queues.
  const bool footprints = std::any_of(receivers->begin(), receivers->end(),
                                      [](const auto& queue) { return queue->WantsFootprints(); });
  std::vector<SubscriptionQueue::Offered> offered;
  offered.reserve(patches.size());
  for (const EventPtr& event : patches) {
    const auto& patch = static_cast<const uistate::Patch&>(*event);
    const std::string subject = patchSubject(patch);
    offered.push_back(
        {event, subjects.Of(subject),
         footprints ? std::make_shared<const uistate::PatchFootprint>(uistate::FootprintOf(patch))
                    : nullptr});
    if (deletes(patch)) subjects.Release(subject);
  }
  for (const auto& queue : *receivers) queue->Offer(offered);
}

std::uint16_t Service::Port() const { return server ? server->Port() : 0; }

std::shared_ptr<const uistate::Data> Service::current() {
  std::lock_guard lock(mu);
  return data.Current();
}

Response Service::state() {
  std::shared_ptr<const uistate::Data> version;
  std::shared_ptr<const std::string> written;
  std::uint64_t number;
  {
    std::lock_guard lock(mu);
    number = data.Version();
    if (stateText && stateVersion == number) {
      written = stateText;
    } else {
      version = data.Current();
    }
  }
  if (written) return JsonResponse(200, *written);
  auto text = std::make_shared<const std::string>(SnapshotJson(*version, deviceTexts));
  {
    std::lock_guard lock(mu);
    // A slower request may finish after one that wrote a newer version.
    if (!stateText || stateVersion < number) {
      stateText = text;
      stateVersion = number;
    }
  }
  return JsonResponse(200, *text);
}

// The named records are picked under the lock without holding the version, so that the bus
// worker's next patch need not copy the maps; they are written after the lock is released.
std::string Service::changedMessage(std::span<const EventPtr> patches) {
  ChangedEntries entries;
  {
    std::lock_guard lock(mu);
    entries = CollectChanged(patches, data.View());
  }
  return ChangedPatchJson(entries, deviceTexts);
}

Response Service::command(const Request& request) {
  if (stopping.load()) return TextResponse(503, "Shutting down");
  nlohmann::json body;
  if (!request.body.empty()) {
    if (!isJson(request.HeaderValue("Content-Type")))
      return ErrorResponse(415, "Unsupported Media Type");
    auto parsed = platform::ParseJson(request.body);
    if (!parsed) return ErrorResponse(400, parsed.error().Text());
    body = std::move(*parsed);
  }
  auto input = ReadCommandInput(body);
  if (!input) return ErrorResponse(400, input.error().Text());
  if (auto fits = CheckLengths(*input); !fits) return ErrorResponse(400, fits.error().Text());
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
  target->RunCommand(command);
  return JsonResponse(200, CommandInputJson(*input));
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

std::shared_ptr<SubscriptionQueue> Service::subscribe(SubscriptionQueue::Kind kind,
                                                      std::function<void()> wake) {
  auto queue = std::make_shared<SubscriptionQueue>(kind);
  queue->SetWake(std::move(wake));
  std::lock_guard lock(mu);
  auto grown = std::make_shared<QueueList>(*subs);
  grown->push_back(queue);
  subs = std::move(grown);
  return queue;
}

void Service::unsubscribe(const std::shared_ptr<SubscriptionQueue>& queue) {
  std::lock_guard lock(mu);
  auto shrunk = std::make_shared<QueueList>(*subs);
  if (auto it = std::find(shrunk->begin(), shrunk->end(), queue); it != shrunk->end()) {
    shrunk->erase(it);
  }
  subs = std::move(shrunk);
}

ServerOptions Service::routes(const Options& settings) {
  ServerOptions options;
  options.listen = settings.listen;
  options.maxBodyBytes = kMaxBodyBytes;
  options.maxConnections = settings.maxConnections;
  options.servingFailed = settings.servingFailed;
  AccessPolicy(settings.allowedOrigins, settings.allowedHosts, settings.ownHostNames)
      .InstallOn(options);
  options.routes.Add("GET", "/color/:value",
                     [](const Request& request) { return ColorAnswer(request.Param("value")); });
  options.routes.Add("GET", "/state", [this](const Request&) { return state(); });
  options.routes.Add("POST", "/command",
                     [this](const Request& request) { return command(request); });
  options.routes.Add("GET", "/resolve",
                     [this](const Request& request) { return resolve(request); });
  options.routes.Add("GET", "/events", [this](const Request& request) { return recent(request); });
  options.routes.Add("GET", "/*", [this](const Request& request) {
    Response served = files.Serve(request.path);
    if (served.status == 200) {
      served.headers.emplace_back("Cache-Control", std::string(CacheControlFor(request.path)));
    }
    return served;
  });
  options.webSockets.push_back(
      {"/subscribe", [this](std::function<void()> wake) {
         auto queue = subscribe(SubscriptionQueue::Kind::NewestPerChange, std::move(wake));
         return std::unique_ptr<platform::httpserver::WebSocketFeed>(
             std::make_unique<PatchListFeed>(
                 queue, PatchListJson, [this, queue] { unsubscribe(queue); }, Clock::now()));
       }});
  options.webSockets.push_back(
      {"/subscribe-simple", [this](std::function<void()> wake) {
         // A window sends the entries as they stand at its end, so only the newest patch of each
         // entry counts, and none may be lost: a lost one would leave the client's picture wrong.
         auto queue = subscribe(SubscriptionQueue::Kind::NewestPerSubject, std::move(wake));
         return std::unique_ptr<platform::httpserver::WebSocketFeed>(
             std::make_unique<ChangedEntriesFeed>(
                 queue, [this] { return FullChangedPatchJson(*current(), deviceTexts); },
                 [this](std::span<const EventPtr> patches) { return changedMessage(patches); },
                 [this, queue] { unsubscribe(queue); }, quietLimit));
       }});
  return options;
}

Result<std::shared_ptr<Service>> New(Options options) {
  auto service = std::make_shared<Service>(options);
  service->commandBacklogLimit = options.commandBacklogLimit;
  auto server = platform::httpserver::Server::New(service->routes(options));
  if (!server) return Fail(server.error());
  service->server = std::move(*server);
  return service;
}

}  // namespace quorbel::httpapiv1
