#include "sim/tradfri/tradfri_gateway.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/coap/coap_server.h"
#include "sim/common/hardware_address.h"

namespace quorbel::sim {

namespace {

using platform::coap::IncomingRequest;
using platform::coap::Method;
using platform::coap::Response;

constexpr std::string_view kPairingIdentity = "Client_identity";
constexpr char kFirmware[] = "1.2.42";
constexpr int kKeyLength = 16;
constexpr std::int64_t kFirstBulbNumber = 65600;
// IKEA's vendor part of a MAC address.
constexpr Vendor kIkea = {0xb0, 0x72, 0xbf};

// The members of a light-control record that a PUT may change.
constexpr const char* kSettable[] = {"5850", "5851", "5709", "5710", "5711"};
constexpr std::string_view kChromaticity[] = {"5709", "5710"};
// A white-spectrum bulb's whites, in mireds.
constexpr std::int64_t kColdestMireds = 250;
constexpr std::int64_t kWarmestMireds = 454;

Result<nlohmann::json> readFixture(const std::string& name) {
  const std::string path = std::string(QUORBEL_FIXTURES_DIR) + "/tradfri/" + name;
  std::ifstream file(path);
  if (!file) return Fail("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return Fail(path + " is not JSON");
  return json;
}

std::string randomKey() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mutex mu;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string key;
  for (int i = 0; i < kKeyLength; i++) key += kAlphabet[pick(random)];
  return key;
}

std::optional<std::int64_t> deviceNumber(std::string_view segment) {
  std::int64_t number = 0;
  const auto [end, error] =
      std::from_chars(segment.data(), segment.data() + segment.size(), number);
  if (segment.empty() || error != std::errc() || end != segment.data() + segment.size()) {
    return std::nullopt;
  }
  return number;
}

std::int64_t numberOf(const nlohmann::json& device) {
  return device.value("9003", std::int64_t{-1});
}

}  // namespace

Result<std::vector<nlohmann::json>> RecordedTradfriDevices() {
  auto recorded = readFixture("pytradfri_devices.json");
  if (!recorded) return Fail(recorded.error());
  auto missingState = readFixture("ha_light_missing_state.json");
  if (!missingState) return Fail(missingState.error());
  std::vector<nlohmann::json> devices;
  for (const char* name :
       {"REMOTE_CONTROL", "LIGHT_W", "LIGHT_WS", "LIGHT_CWS", "LIGHT_CWS_CUSTOM_COLOR", "OUTLET"}) {
    if (!recorded->contains(name)) return Fail(fmt::format("no {} in the recorded devices", name));
    devices.push_back((*recorded)[name]);
  }
  devices.push_back(std::move(*missingState));
  return devices;
}

Result<std::vector<nlohmann::json>> TradfriColorBulbs(int count) {
  auto recorded = readFixture("pytradfri_devices.json");
  if (!recorded) return Fail(recorded.error());
  if (!recorded->contains("LIGHT_CWS")) return Fail("no LIGHT_CWS in the recorded devices");
  std::vector<nlohmann::json> bulbs;
  for (int i = 0; i < count; i++) {
    nlohmann::json bulb = (*recorded)["LIGHT_CWS"];
    bulb["9003"] = kFirstBulbNumber + i;
    bulb["9001"] = fmt::format("Bulb {}", i + 1);
    bulbs.push_back(std::move(bulb));
  }
  return bulbs;
}

TradfriGateway::TradfriGateway(TradfriGatewayOptions options)
    : host(std::move(options.host)),
      port(options.port),
      securityCode(std::move(options.securityCode)),
      mac(options.mac.empty() ? HardwareAddress(kIkea, host) : std::move(options.mac)),
      devices(std::move(options.devices)),
      issued(std::move(options.issued)),
      answersPerSecond(options.answersPerSecond) {}

Result<std::unique_ptr<TradfriGateway>> TradfriGateway::Start(TradfriGatewayOptions options) {
  std::unique_ptr<TradfriGateway> gateway(new TradfriGateway(std::move(options)));
  if (auto listening = gateway->listen(); !listening) return Fail(listening.error());
  return gateway;
}

TradfriGateway::~TradfriGateway() { GoAway(); }

platform::mdns::ServiceInstance TradfriGateway::Announcement() const {
  return {.service = "_coap._udp",
          .instance = "gw-" + mac,
          .host = "TRADFRI-Gateway-" + mac + ".local",
          .port = port,
          .text = {{"version", kFirmware}},
          .addresses = {host}};
}

TradfriGatewayOptions TradfriGateway::MovedTo(const std::string& address) const {
  TradfriGatewayOptions moved;
  moved.host = address;
  moved.port = port;
  moved.securityCode = securityCode;
  moved.devices = Devices();
  moved.issued = IssuedIdentities();
  moved.mac = mac;
  const std::lock_guard lock(mu);
  moved.answersPerSecond = answersPerSecond;
  return moved;
}

std::string TradfriGateway::Describe() const {
  const std::string shownHost = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return fmt::format("TRÅDFRI gateway on coaps://{}:{} (security code {})", shownHost, port,
                     securityCode);
}

Status TradfriGateway::listen() {
  std::lock_guard lock(servingMu);
  if (server) return {};
  auto [stop, cancel] = platform::WithCancel(platform::Context::Background());
  platform::coap::ServerOptions options;
  options.host = host;
  options.port = port;
  options.keyFor = [this](std::string_view identity) { return keyFor(identity); };
  options.handle = [this, stop = stop](const IncomingRequest& request) {
    return handle(request, stop);
  };
  auto started = platform::coap::Server::Start(std::move(options));
  if (!started) return Fail(started.error());
  server = std::move(*started);
  stopServing = cancel;
  return {};
}

void TradfriGateway::GoAway() {
  std::lock_guard lock(servingMu);
  if (!server) return;
  stopServing();
  server.reset();
}

Status TradfriGateway::ComeBack() { return listen(); }

nlohmann::json TradfriGateway::Device(std::int64_t number) const {
  std::lock_guard lock(mu);
  for (const nlohmann::json& device : devices) {
    if (numberOf(device) == number) return device;
  }
  return nullptr;
}

std::vector<nlohmann::json> TradfriGateway::Devices() const {
  std::lock_guard lock(mu);
  return devices;
}

void TradfriGateway::ChangeDevice(std::int64_t number,
                                  const std::function<void(nlohmann::json&)>& change) {
  std::lock_guard lock(mu);
  for (nlohmann::json& device : devices) {
    if (numberOf(device) == number) change(device);
  }
}

std::map<std::string, std::string> TradfriGateway::IssuedIdentities() const {
  std::lock_guard lock(mu);
  return issued;
}

void TradfriGateway::SetAnswerLimit(std::optional<int> perSecond) {
  std::lock_guard lock(mu);
  answersPerSecond = perSecond;
}

std::size_t TradfriGateway::Ignored() const {
  std::lock_guard lock(mu);
  return ignored;
}

bool TradfriGateway::underLimit() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  while (!recentAnswers.empty() && now - recentAnswers.front() >= std::chrono::seconds(1)) {
    recentAnswers.pop_front();
  }
  if (answersPerSecond && recentAnswers.size() >= static_cast<std::size_t>(*answersPerSecond)) {
    ++ignored;
    return false;
  }
  recentAnswers.push_back(now);
  return true;
}

std::optional<std::string> TradfriGateway::keyFor(std::string_view identity) {
  if (faults.RefusesConnections()) return std::nullopt;
  if (identity == kPairingIdentity) return securityCode;
  std::lock_guard lock(mu);
  const auto known = issued.find(std::string(identity));
  if (known == issued.end()) return std::nullopt;
  return known->second;
}

std::optional<Response> TradfriGateway::handle(const IncomingRequest& request,
                                               const platform::Context& stop) {
  const std::string method = platform::coap::MethodName(request.method);
  const std::string target = platform::coap::JoinPath(request.path);
  requests.Add(method, target, {{"psk-identity", request.identity}}, request.payload);
  if (!underLimit()) return std::nullopt;
  if (!faults.WaitBeforeAnswer(method, target, stop)) return std::nullopt;
  if (const auto status = faults.For(method, target).errorStatus) return Response{*status, ""};
  return answer(request, target);
}

Response TradfriGateway::answer(const IncomingRequest& request, const std::string& target) {
  const std::vector<std::string>& path = request.path;
  if (request.identity == kPairingIdentity) {
    if (request.method == Method::Post && target == "/15011/9063") {
      return exchangeKey(request.payload);
    }
    return Response{401, ""};
  }
  if (path.empty() || path[0] != "15001") return Response{404, ""};
  // The device list, with or without the empty last segment a trailing "/" sends.
  if (path.size() == 1 || (path.size() == 2 && path[1].empty())) {
    if (request.method != Method::Get) return Response{405, ""};
    nlohmann::json numbers = nlohmann::json::array();
    std::lock_guard lock(mu);
    for (const nlohmann::json& device : devices) numbers.push_back(numberOf(device));
    return Response{205, numbers.dump()};
  }
  const auto number = deviceNumber(path[1]);
  if (path.size() != 2 || !number) return Response{404, ""};
  if (request.method == Method::Put) return putDevice(*number, request.payload);
  if (request.method != Method::Get) return Response{405, ""};
  const nlohmann::json device = Device(*number);
  if (device.is_null()) return Response{404, ""};
  return Response{205, device.dump()};
}

Response TradfriGateway::exchangeKey(const std::string& payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object() || !json.contains("9090") || !json["9090"].is_string() ||
      json["9090"].get_ref<const std::string&>().empty()) {
    return Response{400, ""};
  }
  const std::string identity = json["9090"];
  const std::string key = randomKey();
  {
    std::lock_guard lock(mu);
    issued[identity] = key;
  }
  return Response{201, nlohmann::json{{"9091", key}, {"9029", kFirmware}}.dump()};
}

Response TradfriGateway::putDevice(std::int64_t number, const std::string& payload) {
  const auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object() || !json.contains("3311") || !json["3311"].is_array() ||
      json["3311"].empty() || !json["3311"][0].is_object()) {
    return Response{400, ""};
  }
  const nlohmann::json& wanted = json["3311"][0];
  std::lock_guard lock(mu);
  for (nlohmann::json& device : devices) {
    if (numberOf(device) != number) continue;
    if (!device.contains("3311") || !device["3311"].is_array() || device["3311"].empty()) {
      return Response{400, ""};
    }
    // A light changes only what it has: a white bulb takes no colour, and a white-spectrum bulb
    // (one that shows a colour temperature) takes whites only, within its range.
    nlohmann::json& light = device["3311"][0];
    const bool whiteSpectrum = light.value("5711", std::int64_t{0}) > 0;
    for (const char* member : kSettable) {
      if (!wanted.contains(member) || !light.contains(member) ||
          !wanted[member].is_number_integer()) {
        continue;
      }
      if (whiteSpectrum && std::ranges::find(kChromaticity, member) != std::end(kChromaticity)) {
        continue;
      }
      light[member] =
          std::string_view(member) == "5711"
              ? std::clamp(wanted[member].get<std::int64_t>(), kColdestMireds, kWarmestMireds)
              : wanted[member].get<std::int64_t>();
    }
    return Response{204, ""};
  }
  return Response{404, ""};
}

}  // namespace quorbel::sim
