// One TRÅDFRI gateway's connection: its session, its lights, and the polling and sending of its
// run. It is the TRÅDFRI driver's hub connection (services/hub/driver.h).
//
// A run opens the DTLS session (trading a security code for a new identity and key when it is
// given one), reports the gateway connected, and from then on polls it every 10 seconds
// (announcing new lights and putting every light back to its desired state), and between polls
// sends the lights whose desired state changed: for each only the newest state, when the run is
// free. Desired states therefore never queue up behind a slow gateway, the gateway sees one
// request at a time, and a light whose desired state stays as it is costs nothing between polls.
// Polling stops when listing the devices fails; sending goes on until the run ends.
//
// Thread safety: `Desire` may be called from any thread while a run goes on; it takes `mx` only
// for a moment, never across a request. One run at a time. Lifetime: a run ends with its context,
// cancelling the request under way; the bus must outlive the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "bus/event_bus.h"
#include "device/state.h"
#include "platform/context.h"
#include "platform/hub_address.h"
#include "services/hub/driver.h"
#include "services/hub/forgotten_devices.h"
#include "services/tradfri/client.h"

namespace quorbel::tradfri {

inline constexpr std::string_view kPairingInstructions =
    "Please follow instructions in IKEA app; they will appear here after pairing.";
inline constexpr std::string_view kListFailedText = "Unable to fetch IKEA devices: ";
inline constexpr std::string_view kReadFailedText = "Unable to fetch IKEA device";

struct BridgeOptions {
  GatewayTimeouts timeouts;
  std::chrono::milliseconds pollInterval{10000};
};

// "<gateway ID>:<number>"
std::string LightID(std::string_view gatewayID, std::int64_t number);

class Bridge final : public hub::Connection {
 public:
  // `credentials`: a security code alone, which each run trades for a new identity and key
  // ("Quorbel4_<n>:<key>", then used for the session), or an identity and a key joined by ":"
  // (further parts ignored). No I/O.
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

  // Opens the session (a failure ends the run with its error), emits DeviceConnected, forgets
  // the lights and their desired states, and polls and sends until `context` ends.
  [[nodiscard]] Status Run(const platform::Context& context, EventBus& bus) override;

  // The newest desired state of each light; sent when the run is free, unless it is the state
  // already desired.
  void Desire(std::span<const hub::DesiredState> states) override;

  // Gateways are never searched (the driver refuses searches).
  void Search(const platform::Context&, const std::string&, EventBus&) override {}
  // The light stays out until the gateway has been seen without it.
  void Forget(const std::string& deviceID, EventBus& bus) override;

 private:
  // One run's work, with the session open.
  class run;

  // With mx held: the light leaves the queue of lights to send.
  void dequeue(const std::string& lightID);

  // Constant after construction.
  const std::string id;
  const platform::HubAddress address;
  const std::string credentials;
  const BridgeOptions options;

  hub::ForgottenDevices forgotten;

  std::mutex mx;
  std::condition_variable wake;
  // Guarded by mx.
  std::map<std::string, std::int64_t> internalMap;
  std::map<std::string, std::string> nameMap;
  std::map<std::string, device::State> stateMap;
  // The lights whose desired state changed since it was last sent, in the order they changed.
  std::deque<std::string> toSend;
  std::set<std::string> queued;
  bool polling = false;
  bool pollNow = false;
  platform::Clock::time_point nextPoll;
  bool ended = false;  // the run's context ended
};

}  // namespace quorbel::tradfri
