#include "sim/nanoleaf/simulated_controller.h"

#include <cctype>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "platform/httpserver/server.h"
#include "platform/udp/udp_socket.h"
#include "sim/common/hardware_address.h"
#include "sim/common/http_faults.h"

namespace quorbel::sim::nanoleaf {

namespace {

namespace httpserver = platform::httpserver;

constexpr int kServerThreads = 4;  // a stalled request holds one
// Nanoleaf's own vendor part of a MAC address.
constexpr Vendor kNanoleaf = {0x00, 0x55, 0xda};

// "00:55:DA:1A:2B:3C" for "0055da1a2b3c".
std::string controllerID(const std::string& mac) {
  std::string id;
  for (std::size_t i = 0; i < mac.size(); i += 2) {
    if (!id.empty()) id += ':';
    id += mac.substr(i, 2);
  }
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

std::string hostPort(const std::string& address, std::uint16_t port) {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

httpserver::Response answer(const Answer& model) {
  httpserver::Response response;
  response.status = model.status;
  if (!model.body.empty()) {
    response.contentType = "application/json";
    response.body = model.body;
  }
  return response;
}

// The value of `name` in a query such as "id=4".
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SimulatedController>> SimulatedController::Start(ControllerOptions options) {
  std::shared_ptr<ControllerModel> model = options.existingModel;
  if (!model) {
    auto made = ControllerModel::New(options.overview);
    if (!made) return Fail(made.error());
    model = std::move(*made);
  }
  if (options.id.empty()) options.id = controllerID(HardwareAddress(kNanoleaf, options.address));
  std::unique_ptr<SimulatedController> controller(
      new SimulatedController(std::move(options), std::move(model)));
  auto stream = platform::udp::Socket::Bind(controller->options.address, kStreamPort);
  if (!stream) return Fail(stream.error());
  controller->stream = std::make_unique<platform::udp::Socket>(std::move(*stream));
  if (Status listening = controller->listen(); !listening) return Fail(listening.error());
  SimulatedController* own = controller.get();
  own->receiver = std::thread([own] { own->receive(own->stopping.context); });
  if (own->options.pairingModeFor) {
    own->model->SetPairingMode(true);
    own->pairingTimer = std::thread([own] {
      if (!own->stopping.context.WaitFor(*own->options.pairingModeFor)) {
        own->model->SetPairingMode(false);
      }
    });
  }
  return controller;
}

SimulatedController::SimulatedController(ControllerOptions options,
                                         std::shared_ptr<ControllerModel> model)
    : options(std::move(options)),
      model(std::move(model)),
      stopping(platform::WithCancel(platform::Context::Background())) {}

SimulatedController::~SimulatedController() {
  stopping.cancel();
  closeListeners();
  if (receiver.joinable()) receiver.join();
  if (pairingTimer.joinable()) pairingTimer.join();
}

void SimulatedController::closeListeners() {
  std::unique_ptr<httpserver::Server> endingApi;
  std::unique_ptr<httpserver::Server> endingDeviceInfo;
  std::vector<std::shared_ptr<httpserver::ResponseStream>> ending;
  {
    const std::lock_guard lock(mu);
    endingApi = std::move(api);
    endingDeviceInfo = std::move(deviceInfo);
    ending.swap(subscriptions);
  }
  // Outside the lock: the servers' threads may be waiting for it in a handler.
  for (const auto& subscription : ending) subscription->Close();
}

std::string SimulatedController::Describe() const {
  return fmt::format(
      "Nanoleaf controller on http://{} (device_info on port {}, panel stream on UDP {}){}",
      hostPort(options.address, kApiPort), kDeviceInfoPort, kStreamPort,
      options.pairingModeFor
          ? fmt::format(
                ", pairing mode on for {} s",
                std::chrono::duration_cast<std::chrono::seconds>(*options.pairingModeFor).count())
          : "");
}

platform::mdns::ServiceInstance SimulatedController::Announcement() const {
  std::string end = options.id.substr(options.id.size() >= 5 ? options.id.size() - 5 : 0);
  std::erase(end, ':');
  return {.service = "_nanoleafapi._tcp",
          .instance = fmt::format("{} {}", model->OverviewText("/name"), end),
          .host = fmt::format("Nanoleaf-{}.local", end),
          .port = kApiPort,
          .text = {{"id", options.id},
                   {"md", model->OverviewText("/model")},
                   {"srcvers", model->OverviewText("/firmwareVersion")}},
          .addresses = {options.address}};
}

ControllerOptions SimulatedController::MovedTo(const std::string& address) const {
  ControllerOptions moved = options;
  moved.address = address;
  moved.existingModel = model;
  // Pairing mode was the first start's; the model keeps whatever it is now.
  moved.pairingModeFor.reset();
  return moved;
}

Status SimulatedController::listen() {
  {
    const std::lock_guard lock(mu);
    if (api) return {};
  }
  const httpserver::RouteWrapper logged = LoggedWithFaults(requests, faults, stopping.context);

  httpserver::ServerOptions apiOptions;
  apiOptions.listen = hostPort(options.address, kApiPort);
  apiOptions.threads = kServerThreads;
  apiOptions.wrapRoutes = logged;
  for (const char* method : {"GET", "POST", "PUT"}) {
    apiOptions.routes.Add(
        method, "/*", [this](const httpserver::Request& request) { return handleApi(request); });
  }

  httpserver::ServerOptions infoOptions;
  infoOptions.listen = hostPort(options.address, kDeviceInfoPort);
  infoOptions.wrapRoutes = logged;
  infoOptions.routes.Add("GET", "/device_info", [this](const httpserver::Request&) {
    return answer(model->DeviceInfo());
  });

  auto apiServer = httpserver::Server::New(std::move(apiOptions));
  if (!apiServer) return Fail(apiServer.error());
  auto infoServer = httpserver::Server::New(std::move(infoOptions));
  if (!infoServer) return Fail(infoServer.error());
  const std::lock_guard lock(mu);
  api = std::move(*apiServer);
  deviceInfo = std::move(*infoServer);
  refusing = false;
  return {};
}

httpserver::Response SimulatedController::handleApi(const httpserver::Request& request) {
  // "/api/v1/new", "/api/v1/<token>/", "/api/v1/<token>/effects", "/api/v1/<token>/events"
  std::string_view path = request.path;
  constexpr std::string_view kPrefix = "/api/v1/";
  if (!path.starts_with(kPrefix)) return httpserver::TextResponse(404, "");
  path.remove_prefix(kPrefix.size());
  const std::size_t slash = path.find('/');
  const std::string_view token = path.substr(0, slash);
  const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
  if (token == "new" && rest.empty() && request.method == "POST")
    return answer(model->IssueToken());
  if (rest.empty() && request.method == "GET") return answer(model->Overview(token));
  if (rest == "effects" && request.method == "PUT") {
    return answer(model->WriteEffects(token, request.body));
  }
  if (rest == "events" && request.method == "GET") {
    const std::string_view port = request.HeaderValue("TouchEventsPort");
    const Answer subscribed =
        model->Subscribe(token, queryValue(request.query, "id"),
                         port.empty() ? std::nullopt : std::optional<std::string_view>(port));
    if (subscribed.status != 200) return answer(subscribed);
    httpserver::Response response;
    response.contentType = "text/event-stream";
    response.stream = [this](std::shared_ptr<httpserver::ResponseStream> stream) {
      const std::lock_guard lock(mu);
      std::erase_if(subscriptions, [](const auto& open) { return open->Ended().Done(); });
      subscriptions.push_back(std::move(stream));
    };
    return response;
  }
  return httpserver::TextResponse(404, "");
}

Status SimulatedController::SetRefusing(bool refuse) {
  if (!refuse) return listen();
  {
    const std::lock_guard lock(mu);
    refusing = true;
  }
  closeListeners();
  return {};
}

void SimulatedController::SetDatagramDropRate(double rate) {
  const std::lock_guard lock(mu);
  dropRate = rate;
}

std::vector<ReceivedDatagram> SimulatedController::Datagrams(std::size_t from) const {
  const std::lock_guard lock(mu);
  if (from >= datagrams.size()) return {};
  return {datagrams.begin() + static_cast<std::ptrdiff_t>(from), datagrams.end()};
}

std::size_t SimulatedController::DatagramCount() const {
  const std::lock_guard lock(mu);
  return datagrams.size();
}

void SimulatedController::receive(const platform::Context& stop) {
  while (!stop.Done()) {
    auto datagram = stream->Receive(stop);
    if (!datagram) {
      // Nothing but the end of the controller ends a bound socket's receives; anything else is
      // passing (an interrupted call), so receiving goes on after a breath.
      if (!stop.WaitFor(std::chrono::milliseconds(10))) continue;
      return;
    }
    ReceivedDatagram received{platform::Clock::now(), datagram->bytes.size(), datagram->from.port};
    {
      const std::lock_guard lock(mu);
      received.dropped =
          refusing || std::uniform_real_distribution<double>(0, 1)(random) < dropRate;
    }
    if (!received.dropped) received.valid = model->ApplyDatagram(datagram->bytes).has_value();
    const std::lock_guard lock(mu);
    datagrams.push_back(received);
  }
}

Status SimulatedController::SendTouch(std::span<const TouchRecord> records) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(records.size() >> 8),
                                  static_cast<std::uint8_t>(records.size())};
  for (const TouchRecord& record : records) {
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(record.panel >> 8),
                               static_cast<std::uint8_t>(record.panel), 0,
                               static_cast<std::uint8_t>(record.swipedFrom >> 8),
                               static_cast<std::uint8_t>(record.swipedFrom)});
  }
  return SendTouchBytes(bytes);
}

Status SimulatedController::SendTouchBytes(std::span<const std::uint8_t> bytes) {
  const auto port = model->TouchPort();
  if (!port) return Fail("no touch subscription");
  return stream->SendTo(bytes, {options.touchDestination, *port});
}

}  // namespace quorbel::sim::nanoleaf
