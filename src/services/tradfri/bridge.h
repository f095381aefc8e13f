// One TRÅDFRI gateway's connection: its session, its lights, and the polling and sending of its
// run. It is the TRÅDFRI driver's hub connection (services/hub/driver.h).
//
// A run opens the DTLS session (trading a security code for a new identity and key the first
// time it is given one), reports the gateway connected, and from then on polls it every 10
// seconds (announcing new lights and noting what each light shows) and sends every light whose
// desired state differs from what it shows: one PUT per light with every member that differs,
// only its newest state, a person's change first, then the light that has waited longest.
// Every request, a poll's included, waits for the gateway's send budget (at most so many a
// second); polls and sends take turns when both are waiting. What a light shows is what the last
// poll read, with what was put since: nothing is read before a write.
//
// Nothing is lost to a busy or silent gateway: a PUT it answers 5.03 or not at all pauses the
// budget (a pause that grows with each refusal in a row) and the light stays due; a poll that
// fails is reported and tried again at the next tick, and when two polls in a row go unanswered
// the run ends with that failure, for the hub service to run it again after a pause. The lights,
// their desired states and what they show outlive a run: a reconnect picks up where the last run
// stopped.
//
// Thread safety: `Desire` may be called from any thread while a run goes on; it takes `mx` only
// for a moment, never across a request. One run at a time. Lifetime: a run ends with its context,
// cancelling the request under way; the bus must outlive the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "bus/event_bus.h"
#include "device/state.h"
#include "platform/context.h"
#include "platform/hub_address.h"
#include "services/hub/darkness.h"
#include "services/hub/driver.h"
#include "services/hub/forgotten_devices.h"
#include "services/hub/send_budget.h"
#include "services/tradfri/client.h"
#include "services/tradfri/records.h"

namespace quorbel::tradfri {

inline constexpr std::string_view kPairingInstructions =
    "Please follow instructions in IKEA app; they will appear here after pairing.";
inline constexpr std::string_view kListFailedText = "Unable to fetch IKEA devices: ";
inline constexpr std::string_view kReadFailedText = "Unable to fetch IKEA device";

// What a TRÅDFRI gateway takes without choking ("coap overrun", PUTs ignored for many seconds).
inline constexpr int kDefaultRequestsPerSecond = 5;

struct BridgeOptions {
  GatewayTimeouts timeouts{};
  std::chrono::milliseconds pollInterval{10000};
  // Requests a gateway is sent in any second at most, its polls' included.
  int requestsPerSecond = kDefaultRequestsPerSecond;
};

// "<gateway ID>:<number>"
std::string LightID(std::string_view gatewayID, std::int64_t number);

class Bridge final : public hub::Connection {
 public:
  // `credentials`: a security code alone, which the first run trades for a new identity and key
  // ("Quorbel4_<n>:<key>", then used for the session and by later runs), or an identity and a key
  // joined by ":" (further parts ignored). No I/O.
  Bridge(std::string id, platform::HubAddress address, std::string credentials,
         BridgeOptions options);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Pairing: trades the security code for a new identity and key; "<identity>:<key>".
  [[nodiscard]] static Result<std::string> Pair(const platform::Context& context,
                                                const platform::HubAddress& address,
                                                std::string_view code, GatewayTimeouts timeouts);

  // Whether the gateway at `address` takes the stored identity and key ("<identity>:<key>").
  [[nodiscard]] static Status Reach(const platform::Context& context,
                                    const platform::HubAddress& address,
                                    std::string_view credentials, GatewayTimeouts timeouts);

  // "tradfri:<host>:<port>"
  const std::string& ID() const { return id; }

  // Opens the session (a failure ends the run with its error), emits DeviceConnected, and polls
  // and sends until `context` ends (success) or two polls in a row go unanswered.
  [[nodiscard]] Status Run(const platform::Context& context, EventBus& bus) override;

  // The newest desired state of each light: due when it differs from what the light shows.
  void Desire(std::span<const hub::DesiredState> states) override;

  // Gateways are never searched (the driver refuses searches).
  void Search(const platform::Context&, const std::string&, EventBus&) override {}
  // The light stays out until the gateway has been seen without it.
  void Forget(const std::string& deviceID, EventBus& bus) override;

 private:
  // One run's work, with the session open.
  class run;

  // With mx held: the light's desired state as it is to be sent to a light that shows `light`.
  device::State fitted(const std::string& lightID, const LightControl& light);

  // Constant after construction.
  const std::string id;
  const platform::HubAddress address;
  const BridgeOptions options;

  // Thread-safe of their own.
  hub::ForgottenDevices forgotten;
  hub::RequestBudget budget;

  // Touched by the run alone: a security code, until a run traded it.
  std::string credentials;

  std::mutex mx;
  std::condition_variable wake;
  // Guarded by mx.
  std::map<std::string, std::int64_t> internalMap;
  std::map<std::string, std::string> nameMap;
  std::map<std::string, device::State> stateMap;
  // What each light shows: its record as the last poll read it, with what was put since.
  std::map<std::string, LightControl> shown;
  // Each light's memory of a darkness asked for (hub/darkness.h).
  std::map<std::string, hub::Darkness> darkness;
  // The lights whose desired state differs from what they show.
  hub::DueStates due;
  bool ended = false;  // the run's context ended
};

}  // namespace quorbel::tradfri
