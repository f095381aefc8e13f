#include "sim/hue/simulated_bridge.h"

#include <cctype>
#include <random>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/huestream/hue_stream.h"
#include "platform/dtls/dtls_server.h"
#include "platform/httpserver/server.h"
#include "platform/uuid.h"
#include "sim/common/http_faults.h"

namespace quorbel::sim::hue {

namespace httpserver = platform::httpserver;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kKeyHeader = "hue-application-key";
constexpr auto kLinkButtonWindow = 30s;

httpserver::Response jsonAnswer(int status, const json& body) {
  return httpserver::JsonResponse(status, body.dump());
}

// The CLIP v2 error answer.
httpserver::Response clipError(int status, std::string_view description) {
  return jsonAnswer(status,
                    {{"errors", {{{"description", description}}}}, {"data", json::array()}});
}

// The v1 error answer: a list of one error entry.
httpserver::Response v1Error(int type, std::string_view address, std::string_view description) {
  return jsonAnswer(
      200, json::array({{{"error",
                          {{"type", type}, {"address", address}, {"description", description}}}}}));
}

// A key in the style bridges hand out: 40 letters, digits and dashes.
std::string newKey() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string key;
  for (int i = 0; i < 40; ++i) key.push_back(kAlphabet[pick(random)]);
  return key;
}

// The path without the query and without the one or two slashes that may lead it.
std::string_view routedPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with("//")) return target.substr(2);
  if (target.starts_with("/")) return target.substr(1);
  return target;
}

// An entertainment stream's key: 16 random bytes as 32 hex digits.
std::string newClientKey() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 15);
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back("0123456789ABCDEF"[digit(random)]);
  return key;
}

// The bytes of hex digits, two a byte.
std::string bytesOf(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A bridge ID as bridges have them (16 hex digits), different for each loopback address.
std::string bridgeIDOf(std::string_view address) {
  std::uint32_t mixed = 0;
  for (char c : address) mixed = mixed * 31 + static_cast<unsigned char>(c);
  return fmt::format("001788fffe{:06x}", mixed & 0xffffff);
}

// Counts a request out when it is answered.
struct Leaving {
  std::atomic<std::size_t>* count;
  ~Leaving() {
    if (count) --*count;
  }
};

}  // namespace

Result<std::unique_ptr<SimulatedBridge>> SimulatedBridge::Start(BridgeOptions options) {
  if (!options.bridgeID) options.bridgeID = bridgeIDOf(options.address);
  options.home.bridgeID = *options.bridgeID;
  std::shared_ptr<VirtualHome> home = options.existingHome;
  if (!home) {
    auto loaded = VirtualHome::Load(options.home);
    if (!loaded) return Fail(loaded.error());
    home = std::move(*loaded);
  }
  httpserver::TlsIdentity identity;
  if (options.identity) {
    identity = *options.identity;
  } else {
    auto generated = httpserver::GenerateSelfSigned(*options.bridgeID);
    if (!generated) return Fail(generated.error());
    identity = std::move(*generated);
  }
  auto pin = httpserver::PublicKeyPin(identity.certificatePem);
  if (!pin) return Fail(pin.error());
  std::unique_ptr<SimulatedBridge> bridge(
      new SimulatedBridge(options, std::move(home), identity, std::move(*pin)));

  auto serve = [&](Scheme scheme, std::uint16_t port) {
    httpserver::ServerOptions server;
    server.listen = fmt::format("{}:{}", options.address, port);
    server.threads = 4;
    server.slashes = httpserver::PathSlashes::Keep;
    if (scheme == Scheme::HTTPS) server.tls = identity;
    // Every path goes to one dispatcher that reads the raw target, as a bridge takes one or two
    // slashes after the host.
    for (const char* method : {"GET", "PUT", "POST"}) {
      server.routes.Add(method, "/*",
                        [raw = bridge.get(), scheme](const httpserver::Request& request) {
                          return raw->route(request, routedPath(request.target), scheme);
                        });
    }
    server.wrapRoutes = [raw = bridge.get(),
                         logged = LoggedWithFaults(
                             bridge->requests, bridge->faults, bridge->running.context,
                             [](int status) { return clipError(status, "simulated fault"); })](
                            const httpserver::Request& request, const httpserver::Handler& route) {
      return raw->counted(request, [&] { return logged(request, route); });
    };
    return httpserver::Server::New(std::move(server));
  };
  platform::dtls::ServerOptions streaming;
  streaming.address = options.address;
  streaming.port = options.entertainmentPort;
  streaming.silenceLimit = options.streamSilence;
  streaming.keyOf = [raw = bridge.get()](std::string_view identity) -> std::optional<std::string> {
    std::lock_guard lock(raw->mu);
    const auto found = raw->clientKeys.find(identity);
    if (found == raw->clientKeys.end()) return std::nullopt;
    return bytesOf(found->second);
  };
  streaming.received = [raw = bridge.get()](std::string_view identity, std::string_view datagram) {
    return raw->frame(identity, datagram);
  };
  streaming.ended = [raw = bridge.get()](std::string_view identity) {
    raw->home->StreamEnded(raw->applicationOf(identity));
  };
  auto entertainment = platform::dtls::Server::Start(std::move(streaming));
  if (!entertainment) return Fail(entertainment.error());
  bridge->entertainment = std::move(*entertainment);
  auto https = serve(Scheme::HTTPS, options.httpsPort);
  if (!https) return Fail(https.error());
  auto http = serve(Scheme::HTTP, options.httpPort);
  if (!http) return Fail(http.error());
  bridge->https = std::move(*https);
  bridge->http = std::move(*http);
  return bridge;
}

SimulatedBridge::SimulatedBridge(BridgeOptions options, std::shared_ptr<VirtualHome> home,
                                 httpserver::TlsIdentity identity, std::string pin)
    : options(std::move(options)),
      home(std::move(home)),
      identity(std::move(identity)),
      pin(std::move(pin)),
      running(platform::WithCancel(platform::Context::Background())),
      keys(this->options.keys.begin(), this->options.keys.end()),
      clientKeys(this->options.clientKeys.begin(), this->options.clientKeys.end()),
      lightUpdatesPerSecond(this->options.lightUpdatesPerSecond) {}

SimulatedBridge::~SimulatedBridge() {
  running.cancel();
  home->CloseSubscriptions();
  entertainment.reset();
  https.reset();
  http.reset();
  streams.JoinAll();
}

std::string SimulatedBridge::Describe() const {
  return fmt::format("Hue bridge on https://{}:{} (v1 also on http://{}:{})", options.address,
                     HttpsPort(), options.address, HttpPort());
}

std::string SimulatedBridge::Host() const {
  if (HttpsPort() == 443) return options.address;
  return fmt::format("{}:{}", options.address, HttpsPort());
}

platform::mdns::ServiceInstance SimulatedBridge::Announcement() const {
  const std::string& id = BridgeID();
  std::string last = id.substr(id.size() - 6);
  for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {.service = "_hue._tcp",
          .instance = "Philips Hue - " + last,
          .host = fmt::format("Philips-hue-{}.local", last),
          .port = HttpsPort(),
          .text = {{"bridgeid", id}, {"modelid", "BSB002"}},
          .addresses = {options.address}};
}

BridgeOptions SimulatedBridge::MovedTo(const std::string& address) const {
  BridgeOptions moved = options;
  moved.address = address;
  moved.identity = identity;
  moved.keys = Keys();
  moved.existingHome = home;
  {
    std::lock_guard lock(mu);
    moved.lightUpdatesPerSecond = lightUpdatesPerSecond;
  }
  return moved;
}

std::uint16_t SimulatedBridge::HttpsPort() const { return https->Port(); }
std::uint16_t SimulatedBridge::HttpPort() const { return http->Port(); }

SimulatedBridge::Counters SimulatedBridge::Count() const {
  std::lock_guard lock(mu);
  return counters;
}

void SimulatedBridge::PressLinkButton() {
  std::lock_guard lock(mu);
  linkButtonUntil = std::chrono::steady_clock::now() + kLinkButtonWindow;
}

bool SimulatedBridge::LinkButtonOpen() const {
  std::lock_guard lock(mu);
  return linkButtonUntil && std::chrono::steady_clock::now() <= *linkButtonUntil;
}

std::string SimulatedBridge::AddKey() {
  std::string key = newKey();
  std::lock_guard lock(mu);
  keys.insert(key);
  return key;
}

SimulatedBridge::StreamingKey SimulatedBridge::AddStreamingKey() {
  StreamingKey added{newKey(), newClientKey()};
  std::lock_guard lock(mu);
  keys.insert(added.applicationKey);
  clientKeys.emplace(added.applicationKey, added.clientKey);
  return added;
}

std::map<std::string, std::string> SimulatedBridge::ClientKeys() const {
  std::lock_guard lock(mu);
  return {clientKeys.begin(), clientKeys.end()};
}

std::uint16_t SimulatedBridge::EntertainmentPort() const { return entertainment->Port(); }

std::string SimulatedBridge::applicationOf(std::string_view key) {
  std::lock_guard lock(mu);
  auto [found, added] = applications.try_emplace(std::string(key));
  if (added) found->second = platform::Uuid::Random().String();
  return found->second;
}

bool SimulatedBridge::frame(std::string_view key, std::string_view datagram) {
  auto decoded = huestream::Decode(datagram);
  if (!decoded) return true;  // not a frame: ignored, as a bridge ignores it
  if (!home->ShowFrame(applicationOf(key), *decoded)) return false;
  std::lock_guard lock(mu);
  ++counters.frames;
  return true;
}

void SimulatedBridge::ForgetKey(std::string_view key) {
  std::lock_guard lock(mu);
  if (auto it = keys.find(key); it != keys.end()) keys.erase(it);
}

std::vector<std::string> SimulatedBridge::Keys() const {
  std::lock_guard lock(mu);
  return {keys.begin(), keys.end()};
}

void SimulatedBridge::SetLightUpdateLimit(std::optional<int> perSecond) {
  std::lock_guard lock(mu);
  lightUpdatesPerSecond = perSecond;
}

void SimulatedBridge::DropStreams() { home->CloseSubscriptions(); }

bool SimulatedBridge::knows(std::string_view key) const {
  std::lock_guard lock(mu);
  return keys.contains(key);
}

httpserver::Response SimulatedBridge::counted(const httpserver::Request& request,
                                              const std::function<httpserver::Response()>& answer) {
  // Streams are not counted: they stay open.
  const bool streaming = routedPath(request.target) == "eventstream/clip/v2";
  if (!streaming) {
    const std::size_t now = ++inFlight;
    std::lock_guard lock(mu);
    counters.maxInFlight = std::max(counters.maxInFlight, now);
  }
  const Leaving leaving{streaming ? nullptr : &inFlight};
  return answer();
}

httpserver::Response SimulatedBridge::route(const httpserver::Request& request,
                                            std::string_view path, Scheme scheme) {
  const std::string& method = request.method;
  if (method == "POST" && (path == "api" || path == "api/")) return registration(request);
  if (method == "POST" && path.starts_with("api/") && path.ends_with("/sensors")) {
    return search(path.substr(4, path.size() - 4 - std::string_view("/sensors").size()));
  }
  if (scheme == Scheme::HTTP) return clipError(404, "Not Found");

  const bool authorised = knows(request.HeaderValue(kKeyHeader));
  constexpr std::string_view kResource = "clip/v2/resource";
  if (method == "GET" && (path == kResource || path.starts_with("clip/v2/resource/"))) {
    if (!authorised) return clipError(403, "unauthorized user");
    std::string_view kind = path.substr(kResource.size());
    if (kind.starts_with("/")) kind.remove_prefix(1);
    std::optional<std::size_t> oversized;
    {
      std::lock_guard lock(mu);
      ++counters.resourceReads;
      oversized = oversizedReads;
    }
    if (oversized) return oversizedRead(*oversized);
    json data = kind.empty() ? home->Resources() : home->Resources(kind);
    return jsonAnswer(200, {{"errors", json::array()}, {"data", std::move(data)}});
  }
  constexpr std::string_view kLight = "clip/v2/resource/light/";
  constexpr std::string_view kGroup = "clip/v2/resource/grouped_light/";
  if (method == "PUT" && path.starts_with(kLight)) {
    if (!authorised) return clipError(403, "unauthorized user");
    return update(request, path.substr(kLight.size()), Updated::Light);
  }
  if (method == "PUT" && path.starts_with(kGroup)) {
    if (!authorised) return clipError(403, "unauthorized user");
    return update(request, path.substr(kGroup.size()), Updated::Group);
  }
  constexpr std::string_view kArea = "clip/v2/resource/entertainment_configuration/";
  if (method == "PUT" && path.starts_with(kArea)) {
    if (!authorised) return clipError(403, "unauthorized user");
    Answer answer =
        home->StreamAction(path.substr(kArea.size()), json::parse(request.body, nullptr, false),
                           applicationOf(request.HeaderValue(kKeyHeader)));
    return jsonAnswer(answer.status, answer.body);
  }
  if (method == "GET" && path == "eventstream/clip/v2") {
    if (!authorised) return clipError(403, "unauthorized user");
    return eventStream();
  }
  return clipError(404, "Not Found");
}

httpserver::Response SimulatedBridge::registration(const httpserver::Request& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("devicetype", json()).is_string()) {
    return v1Error(2, "/", "body contains invalid json");
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (!linkButtonUntil || now > *linkButtonUntil) {
    if (options.pressLinkButtonAfter) {
      if (!firstRefusal) firstRefusal = now;
      if (now - *firstRefusal >= *options.pressLinkButtonAfter) {
        linkButtonUntil = now + kLinkButtonWindow;
        firstRefusal.reset();
      }
    }
  }
  if (!linkButtonUntil || now > *linkButtonUntil) {
    return v1Error(101, "", "link button not pressed");
  }
  std::string key = newKey();
  keys.insert(key);
  json success = {{"username", key}};
  if (body.value("generateclientkey", false) == true) {
    success["clientkey"] = newClientKey();
    clientKeys.emplace(key, success["clientkey"]);
  }
  return jsonAnswer(200, json::array({{{"success", std::move(success)}}}));
}

httpserver::Response SimulatedBridge::search(std::string_view key) {
  if (!knows(key)) return v1Error(1, "/sensors", "unauthorized user");
  home->StartSearch();
  return jsonAnswer(200, json::array({{{"success", {{"/sensors", "Searching for new devices"}}}}}));
}

bool SimulatedBridge::underLimit(Updated what) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  auto& recent = what == Updated::Light ? recentLightUpdates : recentGroupUpdates;
  const std::optional<int> limit =
      what == Updated::Light ? lightUpdatesPerSecond : options.groupUpdatesPerSecond;
  while (!recent.empty() && now - recent.front() >= 1s) recent.pop_front();
  if (limit && recent.size() >= static_cast<std::size_t>(*limit)) {
    ++counters.tooManyRequests;
    return false;
  }
  recent.push_back(now);
  return true;
}

httpserver::Response SimulatedBridge::update(const httpserver::Request& request,
                                             std::string_view id, Updated what) {
  if (!underLimit(what)) return clipError(429, "Too Many Requests");
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return clipError(400, "body contains invalid JSON");
  Answer answer =
      what == Updated::Light ? home->UpdateLight(id, body) : home->UpdateGroup(id, body);
  if (answer.status == 200) {
    std::lock_guard lock(mu);
    ++(what == Updated::Light ? counters.lightUpdates : counters.groupUpdates);
  }
  return jsonAnswer(answer.status, answer.body);
}

void SimulatedBridge::SetOversizedReads(std::optional<std::size_t> bytes) {
  std::lock_guard lock(mu);
  oversizedReads = bytes;
}

// The start of a list, then blanks until `bytes` went out, a piece at a time while the client
// reads on, so that neither side holds the whole.
httpserver::Response SimulatedBridge::oversizedRead(std::size_t bytes) {
  httpserver::Response response;
  response.contentType = "application/json";
  response.stream = [this, bytes](std::shared_ptr<httpserver::ResponseStream> stream) {
    streams.Start([this, bytes, stream = std::move(stream)] {
      constexpr std::size_t kPiece = 64 * 1024;
      const std::string blanks(kPiece, ' ');
      std::size_t sent = 0;
      bool open = stream->Write(R"({"errors":[],"data":[)");
      while (open && sent < bytes && !running.context.Done() && !stream->Ended().Done()) {
        open = stream->Write(blanks);
        sent += kPiece;
        // About 64 MB a second: faster than that would only fill the server's queue.
        (void)running.context.WaitFor(1ms);
      }
      if (open) stream->Write("]}");
      stream->Close();
    });
  };
  return response;
}

httpserver::Response SimulatedBridge::eventStream() {
  // Subscribed before the answer goes out: whatever happens once a client has the stream open
  // reaches it.
  auto subscription = home->Subscribe();
  {
    std::lock_guard lock(mu);
    ++counters.streams;
  }
  httpserver::Response response;
  response.contentType = "text/event-stream";
  response.headers.push_back({"Cache-Control", "no-cache"});
  response.body = ": hi\n\n";
  response.stream = [this, subscription](std::shared_ptr<httpserver::ResponseStream> stream) {
    streams.Start(
        [this, subscription, stream = std::move(stream)] { serveStream(subscription, stream); });
  };
  return response;
}

void SimulatedBridge::serveStream(const std::shared_ptr<EventSubscription>& subscription,
                                  const std::shared_ptr<httpserver::ResponseStream>& stream) {
  // The stream ends with the bridge or with its client (the fault switches may close it after a
  // while).
  const platform::ContextWithCancel serving = platform::WithCancel(running.context);
  {
    const platform::CancelRegistration clientGone = stream->Ended().OnCancel(serving.cancel);
    while (auto event = subscription->Next(serving.context)) {
      if (!stream->Write(std::move(*event))) break;
    }
  }
  serving.cancel();
  subscription->Close();
  stream->Close();
}

}  // namespace quorbel::sim::hue
