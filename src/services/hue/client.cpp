#include "services/hue/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/text.h"

namespace quorbel::hue {

namespace http = platform::http;
using platform::Context;

namespace {

// Who registers: 22 characters, as bridges show it in their list of applications.
constexpr std::string_view kDeviceType = "quorbel4#home_lighting";
constexpr std::string_view kKeyHeader = "hue-application-key";
constexpr std::string_view kEventStreamPath = "/eventstream/clip/v2";
constexpr std::string_view kAllResourcesPath = "clip/v2/resource";
constexpr std::chrono::hours kInEffectNoLimit{1'000'000};

http::ClientOptions ordinaryRequests() {
  http::ClientOptions options;
  options.totalTimeout = std::chrono::seconds(60);
  options.connectTimeout = std::chrono::seconds(30);
  options.keepAliveProbe = std::chrono::seconds(30);
  options.proxy = http::ProxySource::Environment;
  options.certificates = http::CertificateCheck::Off;
  options.maxIdleConnections = 256;
  options.maxIdleConnectionsPerHost = 16;
  options.idleTimeout = std::chrono::seconds(600);
  options.decompression = http::Decompression::Transparent;
  return options;
}

http::ClientOptions eventStreams() {
  http::ClientOptions options = ordinaryRequests();
  options.totalTimeout = kInEffectNoLimit;
  options.connectTimeout = kInEffectNoLimit;
  options.maxIdleConnections = 5;
  options.maxIdleConnectionsPerHost = 1;
  options.idleTimeout = std::nullopt;
  return options;
}

// A pin mismatch says so plainly; every other error passes as it is.
Error bridgeError(const Error& error) {
  if (error.Is(http::ErrPinnedKeyMismatch)) return Error(ErrCertificateChanged);
  return error;
}

// Bridges name themselves in their certificate's common name by their bridge ID: 16 hex digits.
bool namesABridgeID(std::string_view commonName) {
  return commonName.size() == 16 && std::ranges::all_of(commonName, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// The first "errors" description of a CLIP answer; empty when there is none.
std::string errorDescription(std::string_view body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return {};
  const auto errors = json.find("errors");
  if (errors == json.end() || !errors->is_array() || errors->empty() ||
      !errors->front().is_object())
    return {};
  return errors->front().value("description", std::string());
}

// Retry-After in seconds; the HTTP-date form is not used by bridges and counts as none.
std::optional<std::chrono::seconds> retryAfterOf(const http::ResponseHead& head) {
  const auto value = head.HeaderValue("Retry-After");
  if (!value) return std::nullopt;
  long long seconds = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (error != std::errc() || end != value->data() + value->size() || seconds < 0)
    return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

Transport::Transport() : httpClient(ordinaryRequests()), sseClient(eventStreams()) {}

EventStream::EventStream(const Context& parent) : context(platform::WithCancel(parent)) {}

EventStream::~EventStream() {
  context.cancel();
  if (reader.joinable()) reader.join();
}

EventStream::Next EventStream::Receive(const Context& caller, platform::Clock::time_point until) {
  auto wake = [this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  };
  const platform::CancelRegistration callerEnded = caller.OnCancel(wake);
  std::unique_lock lock(mu);
  changed.wait_until(lock, until, [&] {
    return openedUntold || !queue.empty() || closed.has_value() || caller.Done();
  });
  if (caller.Done()) return {Outcome::Ended, {}};
  if (openedUntold) {
    openedUntold = false;
    return {Outcome::Opened, {}};
  }
  if (!queue.empty()) {
    Next next{Outcome::Received, std::move(queue.front())};
    queue.pop_front();
    changed.notify_all();
    return next;
  }
  return {closed.value_or(Outcome::TimedOut), {}};
}

void EventStream::opened() {
  std::lock_guard lock(mu);
  openedUntold = true;
  changed.notify_all();
}

bool EventStream::push(std::vector<SSEUpdate> updates) {
  const platform::CancelRegistration ended = context.context.OnCancel([this] {
    std::lock_guard lock(mu);
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return queue.size() < kCapacity || context.context.Done(); });
  if (context.context.Done()) return false;
  queue.push_back(std::move(updates));
  changed.notify_all();
  return true;
}

void EventStream::close(Outcome how) {
  std::lock_guard lock(mu);
  closed = how;
  changed.notify_all();
}

Client::Client(std::shared_ptr<Transport> transport, std::string host, std::string token,
               std::string pin)
    : transport(std::move(transport)),
      host(std::move(host)),
      token(std::move(token)),
      pin(std::move(pin)) {}

std::string Client::CertificatePin() const {
  std::lock_guard lock(mu);
  return pin;
}

http::Request Client::request(std::string method, std::string_view path, KeyHeader key) const {
  http::Request request;
  request.method = std::move(method);
  request.url = fmt::format("https://{}/{}", host, path);
  request.hub = "hue:" + host;
  if (key == KeyHeader::Always || (key == KeyHeader::WhenSet && !token.empty())) {
    request.headers.push_back({std::string(kKeyHeader), token});
  }
  request.pinnedPublicKey = CertificatePin();
  return request;
}

// Only the whole resource list of a bridge teaches the key: whoever answers a first request with
// an error, with something that is not a bridge's list, or with another bridge's ID cannot make
// itself the bridge the client trusts.
Status Client::learnPin(const http::ResponseHead& head, const std::vector<ResourceData>& list) {
  if (head.peerPublicKey.empty() || !CertificatePin().empty()) return {};
  const auto bridge = std::ranges::find_if(
      list, [](const ResourceData& resource) { return resource.Type == "bridge"; });
  if (bridge == list.end())
    return Fail(Error(ErrNotABridge, "the bridge's resources name no bridge"));
  if (namesABridgeID(head.peerCommonName) &&
      !platform::AsciiEqualIgnoringCase(head.peerCommonName, bridge->BridgeID)) {
    return Fail(
        Error(ErrNotABridge, fmt::format("the certificate names bridge {}, the resources bridge {}",
                                         head.peerCommonName, bridge->BridgeID)));
  }
  std::lock_guard lock(mu);
  if (pin.empty()) pin = head.peerPublicKey;
  return {};
}

Error Client::logged(const Error& error) const {
  if (error.Is(http::ErrAnswerTooLarge)) {
    platform::LogPrint(fmt::format("hue bridge {}: {}", host, error.Text()));
  }
  return error;
}

// The whole exchange holds its permit, body included, so that a bridge never has more than two
// of this client's requests in flight.
Result<http::Response> Client::send(const Context& context, const http::Request& request) {
  auto permit = ch.Acquire(context);
  if (!permit) return Fail(permit.error());
  auto response = transport->httpClient.Send(context, request);
  if (!response) return Fail(logged(bridgeError(response.error())));
  return response;
}

Result<Registration> Client::Register(const Context& context) {
  http::Request registration = request("POST", "api/", KeyHeader::WhenSet);
  registration.body = ToJson(CreateUserInput{std::string(kDeviceType)}).dump();
  while (true) {
    registration.pinnedPublicKey = CertificatePin();
    auto response = send(context, registration);
    if (!response) return Fail(response.error());
    // Something else on the bridge's address may answer nonsense; the bridge may answer next.
    auto answers = DecodeCreateUserResponses(response->body);
    if (answers && !answers->empty() && !answers->front().Error) {
      if (!answers->front().Success) return Fail(ErrUnexpectedResponse);
      std::string key = answers->front().Success->Username;
      if (proveBridge(context, response->peerPublicKey, key)) {
        token = std::move(key);
        return Registration{token, answers->front().Success->ClientKey};
      }
    }
    if (context.WaitFor(std::chrono::seconds(1))) return Fail(context.Err().error());
  }
}

// The peer that granted the key reads its resources with it, held to its own public key, so
// that the key goes nowhere else and the pin is learned only from a bridge.
bool Client::proveBridge(const Context& context, const std::string& peerKey,
                         const std::string& key) {
  if (!CertificatePin().empty()) return true;
  http::Request read = request("GET", kAllResourcesPath, KeyHeader::Never);
  read.headers.push_back({std::string(kKeyHeader), key});
  read.pinnedPublicKey = peerKey;
  auto response = send(context, read);
  if (!response || response->status != 200) return false;
  auto list = DecodeResourceList(response->body);
  return list && learnPin(*response, *list);
}

Result<std::vector<ResourceData>> Client::getResources(const Context& context,
                                                       std::string_view path) {
  auto response = send(context, request("GET", path, KeyHeader::Always));
  if (!response) return Fail(response.error());
  // The bridge does not know the application key (it was deleted in the app, or never issued).
  if (response->status == 401 || response->status == 403) {
    return Fail(Error(ErrIncorrectToken, response->statusLine));
  }
  if (response->status != 200) return Fail(response->statusLine);
  auto list = DecodeResourceList(response->body);
  if (!list) return Fail(list.error());
  if (path == kAllResourcesPath) {
    if (Status pinned = learnPin(*response, *list); !pinned) return Fail(pinned.error());
  }
  return list;
}

Result<std::vector<ResourceData>> Client::AllResources(const Context& context) {
  return getResources(context, kAllResourcesPath);
}

Result<std::vector<ResourceData>> Client::Resources(const Context& context, std::string_view kind) {
  return getResources(context, fmt::format("{}/{}", kAllResourcesPath, kind));
}

Result<UpdateAnswer> Client::put(const Context& context, const ResourceLink& link,
                                 std::string body) {
  http::Request change =
      request("PUT", fmt::format("/clip/v2/resource/{}/{}", link.Kind, link.ID), KeyHeader::Always);
  change.body = std::move(body);
  auto response = send(context, change);
  if (!response) return Fail(response.error());
  return UpdateAnswer{response->status, retryAfterOf(*response), errorDescription(response->body)};
}

Result<UpdateAnswer> Client::UpdateResource(const Context& context, const ResourceLink& link,
                                            const ResourceUpdate& update) {
  return put(context, link, update.MarshalJSON());
}

Result<UpdateAnswer> Client::StreamArea(const Context& context, const std::string& areaID,
                                        bool start) {
  return put(context, {areaID, "entertainment_configuration"},
             start ? R"({"action":"start"})" : R"({"action":"stop"})");
}

// Over HTTPS and pinned like every other call, rather than the v1 interface's plain HTTP: the
// path carries the application key, which must not cross the network in the clear. Every bridge
// that speaks CLIP v2 serves the v1 interface on both.
Status Client::LegacyDiscover(const Context& context, std::string_view kind) {
  std::string path = token.empty() ? std::string(kind) : fmt::format("{}/{}", token, kind);
  auto response = send(context, request("POST", fmt::format("api/{}", path), KeyHeader::Never));
  if (!response) return Fail(response.error());
  return {};
}

std::unique_ptr<EventStream> Client::SSE(const Context& context) {
  std::unique_ptr<EventStream> stream(new EventStream(context));
  stream->reader = std::thread([this, raw = stream.get()] { readStream(*raw); });
  return stream;
}

void Client::readStream(EventStream& stream) {
  const Context& context = stream.context.context;
  http::Request get = request("GET", kEventStreamPath, KeyHeader::Always);
  get.headers.push_back({"Accept", "text/event-stream"});

  auto opened = [&]() -> Result<http::StreamedResponse> {
    auto permit = ch.Acquire(context);
    if (!permit) return Fail(permit.error());
    auto response = transport->sseClient.Open(context, get);
    if (!response) return Fail(logged(bridgeError(response.error())));
    if (response->status != 200) return Fail(response->statusLine);
    return response;
  }();
  if (!opened) {
    platform::LogPrint(fmt::format("SSE Connect error: {}", opened.error().Text()));
    stream.close(EventStream::Outcome::Closed);
    return;
  }
  stream.opened();
  EventStream::Outcome end = EventStream::Outcome::Closed;
  while (true) {
    auto line = opened->body->ReadLine();
    if (!line) {
      // The bridge closing the stream in good order is no failure; it is opened again.
      if (line.error().Is(http::ErrEndOfBody)) {
        end = EventStream::Outcome::Finished;
      } else {
        platform::LogPrint(fmt::format("SSE Read error: {}", logged(line.error()).Text()));
      }
      break;
    }
    auto payload = SSEDataPayload(*line);
    if (!payload) continue;
    auto updates = DecodeSSEData(*payload);
    if (!updates) {
      platform::LogPrint(fmt::format("Parsing SSE event failed: {}", updates.error().Text()));
      platform::LogPrint(fmt::format("  json: {}", *payload));
      break;
    }
    if (updates->empty()) continue;
    if (!stream.push(std::move(*updates))) {
      platform::LogPrint(fmt::format("SSE Read error: {}", context.Err().error().Text()));
      break;
    }
  }
  opened->body.reset();
  stream.close(end);
}

}  // namespace quorbel::hue
