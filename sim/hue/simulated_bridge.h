// A simulated Philips Hue bridge on a loopback address: CLIP v2 over HTTPS with a self-signed
// certificate (the resources of its `VirtualHome`, light updates, the event stream), v1
// registration, and the v1 sensor search over HTTPS and over plain HTTP, as real bridges serve it.
//
// It answers as a real bridge does: a wrong or missing "hue-application-key" gets the
// unauthorised answer, registration is refused with error 101 until the link button is pressed,
// light updates beyond a per-second limit get 429, and so do updates of a room's or zone's grouped
// light beyond a limit of their own. Its certificate names its bridge ID, as a real bridge's does.
// Its entertainment areas start and stop, and take the frames of the HueStream protocol over
// DTLS-PSK on UDP 2100 of its address (the application key as identity, the client key a pairing
// asked for as the key); a stream silent for 10 s ends and stops its area.
// Paths may carry one or two slashes after the host; the request log keeps the targets as they
// came. Knobs for tests: fault switches (latency, stalls, error answers, streams dropped after a
// while), forgetting keys, dropping streams, resource reads answered without end, going away and
// coming back (destroy it, start another with the same identity and keys), and moving to another
// address (`MovedTo`). It announces itself with mDNS as a real bridge does (`Announcement`, for a
// responder to carry).
//
// Thread safety: every operation may be called from any thread while the servers call in.
// Lifetime: serving starts in `Start` and ends when the object is destroyed, which closes every
// connection and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/background_tasks.h"
#include "platform/context.h"
#include "platform/httpserver/message.h"
#include "platform/httpserver/tls_identity.h"
#include "platform/hub_address.h"
#include "platform/mdns/mdns_message.h"
#include "platform/result.h"
#include "sim/common/fault_switches.h"
#include "sim/common/request_log.h"
#include "sim/common/simulated_hub.h"
#include "sim/hue/virtual_home.h"

namespace quorbel::platform::httpserver {
class Server;
}

namespace quorbel::platform::dtls {
class Server;
}

namespace quorbel::sim::hue {

struct BridgeOptions {
  std::string address = "127.0.0.2";
  std::uint16_t httpsPort = 443;  // 0: any free port
  std::uint16_t httpPort = 80;    // the v1 interface over plain HTTP; 0: any free port
  HomeOptions home;
  // The home it serves when that is one that exists already (a bridge that moved keeps its
  // lights as they were); none: a new one loaded by `home`.
  std::shared_ptr<VirtualHome> existingHome;
  // What it presents; none: a new self-signed certificate.
  std::optional<platform::httpserver::TlsIdentity> identity;
  // Application keys it already accepts, and the entertainment stream's keys of those that have
  // one (32 hex digits, by application key).
  std::vector<std::string> keys;
  std::map<std::string, std::string> clientKeys;
  // The entertainment stream's DTLS port on `address`; 0: any free port.
  std::uint16_t entertainmentPort = 2100;
  // A stream that sends nothing for this long ends, and its area stops.
  std::chrono::milliseconds streamSilence = std::chrono::seconds(10);
  // Light updates beyond this many within a second are answered 429; none: no limit.
  std::optional<int> lightUpdatesPerSecond;
  // The same for updates of grouped lights (rooms and zones).
  std::optional<int> groupUpdatesPerSecond;
  // The bridge ID its certificate (when it makes one) and its bridge resource name; none: one
  // made from its address.
  std::optional<std::string> bridgeID;
  // For the quorbel4-hubsim program: the link button is pressed by itself this long after a
  // registration is first refused.
  std::optional<std::chrono::steady_clock::duration> pressLinkButtonAfter;
};

class SimulatedBridge final : public SimulatedHub {
 public:
  // What the bridge counted since it started.
  struct Counters {
    std::size_t lightUpdates = 0;     // PUTs of lights answered 200
    std::size_t groupUpdates = 0;     // PUTs of grouped lights answered 200
    std::size_t resourceReads = 0;    // GETs of resource lists
    std::size_t tooManyRequests = 0;  // 429 answers
    std::size_t maxInFlight = 0;      // most ordinary requests at once (streams apart)
    std::size_t streams = 0;          // event streams opened
    std::size_t frames = 0;           // entertainment frames taken
  };

  [[nodiscard]] static Result<std::unique_ptr<SimulatedBridge>> Start(BridgeOptions options);
  SimulatedBridge(const SimulatedBridge&) = delete;
  SimulatedBridge& operator=(const SimulatedBridge&) = delete;
  ~SimulatedBridge() override;

  std::string Describe() const override;
  // The address as a bridge's ID carries it: "127.0.0.2", or "127.0.0.2:8443" off port 443.
  std::string Host() const;
  std::uint16_t HttpsPort() const;
  std::uint16_t HttpPort() const;
  const platform::httpserver::TlsIdentity& Identity() const { return identity; }
  // The key it presents, in the pinned form.
  const std::string& CertificatePin() const { return pin; }
  // Its bridge ID, as its certificate, its bridge resource and its TXT record "bridgeid" name it.
  const std::string& BridgeID() const { return *options.bridgeID; }
  // What it announces with mDNS: "_hue._tcp", "Philips Hue - XXXXXX", its HTTPS port, the TXT
  // records "bridgeid" and "modelid", and its own address.
  platform::mdns::ServiceInstance Announcement() const;
  // The options of this bridge moved to `address`: the same certificate, keys and home. Destroy
  // this one before starting that one, since the home closes its streams with this one.
  BridgeOptions MovedTo(const std::string& address) const;

  VirtualHome& Home() { return *home; }
  RequestLog& Requests() { return requests; }
  FaultSwitches& Faults() { return faults; }
  Counters Count() const;

  // Registrations succeed for the next 30 seconds.
  void PressLinkButton();
  // Whether registrations would succeed now.
  bool LinkButtonOpen() const;
  // A new key it accepts from now on.
  std::string AddKey();
  // A new key with an entertainment stream's key, as a pairing that asked for one obtains.
  struct StreamingKey {
    std::string applicationKey;
    std::string clientKey;  // 32 hex digits
  };
  StreamingKey AddStreamingKey();
  std::map<std::string, std::string> ClientKeys() const;
  std::uint16_t EntertainmentPort() const;
  void ForgetKey(std::string_view key);
  std::vector<std::string> Keys() const;
  void SetLightUpdateLimit(std::optional<int> perSecond);
  // Ends every open event stream.
  void DropStreams();
  // Resource reads answer the beginning of a resource list padded to `bytes` (streamed, never
  // held whole); none: the resources, as normal.
  void SetOversizedReads(std::optional<std::size_t> bytes);

 private:
  enum class Scheme { HTTPS, HTTP };

  SimulatedBridge(BridgeOptions options, std::shared_ptr<VirtualHome> home,
                  platform::httpserver::TlsIdentity identity, std::string pin);
  // Counts an ordinary request in flight while `answer` runs.
  platform::httpserver::Response counted(
      const platform::httpserver::Request& request,
      const std::function<platform::httpserver::Response()>& answer);
  platform::httpserver::Response route(const platform::httpserver::Request& request,
                                       std::string_view path, Scheme scheme);
  platform::httpserver::Response registration(const platform::httpserver::Request& request);
  platform::httpserver::Response search(std::string_view key);
  enum class Updated { Light, Group };
  platform::httpserver::Response update(const platform::httpserver::Request& request,
                                        std::string_view id, Updated what);
  platform::httpserver::Response oversizedRead(std::size_t bytes);
  platform::httpserver::Response eventStream();
  void serveStream(const std::shared_ptr<EventSubscription>& subscription,
                   const std::shared_ptr<platform::httpserver::ResponseStream>& stream);
  bool knows(std::string_view key) const;
  // The "auth_v1" ID of the application of a key, as areas name their streamer.
  std::string applicationOf(std::string_view key);
  bool frame(std::string_view key, std::string_view datagram);
  bool underLimit(Updated what);

  // Constant after construction.
  const BridgeOptions options;
  const std::shared_ptr<VirtualHome> home;
  const platform::httpserver::TlsIdentity identity;
  const std::string pin;
  // Ends with the bridge: stalls, streams and their threads.
  const platform::ContextWithCancel running;

  RequestLog requests;
  FaultSwitches faults;

  std::atomic<std::size_t> inFlight{0};

  mutable std::mutex mu;
  // Guarded by mu.
  std::set<std::string, std::less<>> keys;
  std::map<std::string, std::string, std::less<>> clientKeys;    // by application key, hex
  std::map<std::string, std::string, std::less<>> applications;  // by application key
  std::optional<std::chrono::steady_clock::time_point> linkButtonUntil;
  std::optional<std::chrono::steady_clock::time_point> firstRefusal;
  std::optional<int> lightUpdatesPerSecond;
  std::list<std::chrono::steady_clock::time_point> recentLightUpdates;
  std::list<std::chrono::steady_clock::time_point> recentGroupUpdates;
  std::optional<std::size_t> oversizedReads;
  Counters counters;

  // One thread per open event stream, and per oversized answer.
  platform::BackgroundTasks streams;

  // Set once in Start; destroyed first, so no handler runs while the rest goes.
  std::unique_ptr<platform::dtls::Server> entertainment;
  std::unique_ptr<platform::httpserver::Server> https;
  std::unique_ptr<platform::httpserver::Server> http;
};

}  // namespace quorbel::sim::hue
