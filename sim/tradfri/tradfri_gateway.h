// A simulated IKEA TRÅDFRI gateway: CoAP over DTLS with pre-shared keys on UDP 5684 (or a
// given port) of its own address, speaking the gateway's protocol as the driver uses it.
//
// - The identity "Client_identity" with the gateway's security code may only trade keys: POST
//   "/15011/9063" with {"9090":"<identity>"} answers {"9091":"<key>","9029":"<firmware>"} and
//   makes that identity known with that key. Any other identity must be one so issued, with its
//   key; a wrong code or key fails the handshake.
// - GET "/15001/" (or "/15001") lists the device numbers; GET "/15001/<n>" answers the device's
//   record; PUT "/15001/<n>" with {"3311":[{...}]} sets "5850", "5851", "5709"/"5710" and "5711"
//   of the light, those it has: a white-spectrum bulb (a "5711" above 0) takes only whites,
//   held to 250 to 454 mireds, and no "5709"/"5710"; a dimmer of 0 leaves the bulb switched on,
//   as real bulbs may (a transition, "5712", is taken and ignored).
// - Every request goes into `Requests()` (target as the Uri-Path arrived: "/15001/" when an empty
//   last segment came, "/15001" when none; the PSK identity as the header "psk-identity"), and
//   consults `Faults()`: refusing connections refuses every handshake, a stall holds requests
//   unanswered (the driver sees time-outs), an error status answers with that code, latency
//   delays each answer (a real gateway's reply time). Requests are answered one at a time, as by
//   a real gateway.
// - With an answer limit, a request that arrives when the gateway answered that many in the
//   second before is acknowledged and never answered, as a real gateway chokes ("coap overrun").
//
// It announces itself with mDNS as a real gateway does (`Announcement`, for a responder to carry:
// "_coap._udp", the instance "gw-" and its MAC address, which is also the gateway's own name), and
// can move to another address (`MovedTo`).
//
// Thread safety: every operation may be called from any thread. Lifetime: serves from Start
// until destroyed (or GoAway); its devices and issued identities outlive GoAway and ComeBack.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/hub_address.h"
#include "platform/mdns/mdns_message.h"
#include "platform/result.h"
#include "sim/common/fault_switches.h"
#include "sim/common/request_log.h"
#include "sim/common/simulated_hub.h"

namespace quorbel::platform::coap {
class Server;
struct IncomingRequest;
struct Response;
}  // namespace quorbel::platform::coap

namespace quorbel::sim {

inline constexpr std::string_view kTradfriDefaultSecurityCode = "QuorbelSimCode01";

struct TradfriGatewayOptions {
  std::string host;  // an IP literal
  std::uint16_t port = 5684;
  std::string securityCode{kTradfriDefaultSecurityCode};
  // Device records ("9003" holds each one's number), in list order.
  std::vector<nlohmann::json> devices;
  // Identities issued before, with their keys: the gateway knows them from the start.
  std::map<std::string, std::string> issued{};
  // Requests answered in any second at most; none: no limit.
  std::optional<int> answersPerSecond{};
  // Its MAC address, twelve lower-case hex digits; empty: one made from its address.
  std::string mac{};
};

// The recorded devices the gateway holds unless told otherwise: colour bulbs, a white-spectrum
// bulb, a white bulb without colour members, a light-control record with only "9003", a remote
// control and an outlet (no light-control list), all from tests/fixtures/tradfri.
[[nodiscard]] Result<std::vector<nlohmann::json>> RecordedTradfriDevices();

// `count` colour bulbs numbered 65600 onward, made from the recorded colour bulb.
[[nodiscard]] Result<std::vector<nlohmann::json>> TradfriColorBulbs(int count);

class TradfriGateway;

class TradfriGateway final : public SimulatedHub {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TradfriGateway>> Start(TradfriGatewayOptions options);
  ~TradfriGateway() override;

  // "TRÅDFRI gateway on coaps://127.0.0.4:5684 (security code ...)"
  std::string Describe() const override;
  // The address it listens on, without the port.
  const std::string& Host() const { return host; }

  RequestLog& Requests() { return requests; }
  FaultSwitches& Faults() { return faults; }

  // The device's record as it is now; null when there is no such device.
  nlohmann::json Device(std::int64_t number) const;
  // Every device's record as it is now, in list order.
  std::vector<nlohmann::json> Devices() const;
  // Changes the device's record by other means than the driver (as the IKEA app would).
  void ChangeDevice(std::int64_t number, const std::function<void(nlohmann::json&)>& change);
  // The identities issued by key exchange, with their keys.
  std::map<std::string, std::string> IssuedIdentities() const;

  void SetAnswerLimit(std::optional<int> perSecond);
  // The requests left unanswered by the answer limit, since the start.
  std::size_t Ignored() const;
  // What it announces with mDNS: "_coap._udp", "gw-<mac>", its port and its address.
  platform::mdns::ServiceInstance Announcement() const;
  // The options of this gateway moved to `address`: the same MAC, security code, devices,
  // identities and answer limit.
  TradfriGatewayOptions MovedTo(const std::string& address) const;

  // Stops listening: the port closes and the sessions end; devices and identities stay.
  void GoAway();
  // Listens again on the same address and port.
  [[nodiscard]] Status ComeBack();

 private:
  explicit TradfriGateway(TradfriGatewayOptions options);
  [[nodiscard]] Status listen();
  std::optional<std::string> keyFor(std::string_view identity);
  std::optional<platform::coap::Response> handle(const platform::coap::IncomingRequest& request,
                                                 const platform::Context& stop);
  platform::coap::Response answer(const platform::coap::IncomingRequest& request,
                                  const std::string& target);
  platform::coap::Response exchangeKey(const std::string& payload);
  platform::coap::Response putDevice(std::int64_t number, const std::string& payload);
  // Counts a request that arrived now as answered, unless the answer limit leaves it unanswered.
  bool underLimit();

  // Constant after construction.
  const std::string host;
  const std::uint16_t port;
  const std::string securityCode;
  const std::string mac;

  RequestLog requests;
  FaultSwitches faults;

  mutable std::mutex mu;
  // Guarded by mu.
  std::vector<nlohmann::json> devices;
  std::map<std::string, std::string> issued{};
  std::optional<int> answersPerSecond;
  std::deque<std::chrono::steady_clock::time_point> recentAnswers;  // the last second's
  std::size_t ignored = 0;

  std::mutex servingMu;
  // Guarded by servingMu; replaced by GoAway and ComeBack. The cancel ends the waits of requests
  // that faults hold, so that the server can stop.
  std::unique_ptr<platform::coap::Server> server;
  platform::CancelFunc stopServing;
};

}  // namespace quorbel::sim
