// A simulated Nanoleaf controller on a loopback address of its own, speaking the real protocol on
// the real ports: HTTP on 16021 (token issue, overview, external control, touch subscription),
// "device_info" on 80, and the panel stream received on UDP 60222. Touch datagrams go, from the
// controller's own address, to the port that the last subscription named.
//
// Knobs for tests: the fault switches (latency, stall, error statuses) for every HTTP request, a
// refusal of every connection (the controller gone from the network), a rate of stream datagrams
// that are dropped unread, and the model's own (pairing mode, the name of the streaming effect,
// an effect selected by hand, panels added to the layout). Every request and every datagram is
// logged for assertions. It announces itself with mDNS as a real controller does (`Announcement`,
// for a responder to carry) and can move to another address (`MovedTo`).
//
// Thread safety: every operation may be called from any thread. Lifetime: it serves from `Start`
// until it is destroyed; destroying it closes its listeners, ends open subscriptions and joins its
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/hub_address.h"
#include "platform/mdns/mdns_message.h"
#include "platform/result.h"
#include "sim/common/fault_switches.h"
#include "sim/common/request_log.h"
#include "sim/common/simulated_hub.h"
#include "sim/nanoleaf/controller_model.h"

namespace quorbel::platform::httpserver {
class Server;
class ResponseStream;
struct Request;
struct Response;
}  // namespace quorbel::platform::httpserver

namespace quorbel::platform::udp {
class Socket;
}

namespace quorbel::sim::nanoleaf {

inline constexpr std::uint16_t kApiPort = 16021;
inline constexpr std::uint16_t kDeviceInfoPort = 80;
inline constexpr std::uint16_t kStreamPort = 60222;

struct ControllerOptions {
  std::string address;  // an IP literal
  std::string overview{DefaultOverview()};
  // Where touch datagrams go: the host the server under test runs on.
  std::string touchDestination = "127.0.0.1";
  // Pairing mode from the start for this long (the program's stand-in for holding the button).
  std::optional<std::chrono::steady_clock::duration> pairingModeFor;
  // Its own ID as it announces it ("00:55:DA:1A:2B:3C"); empty: one made from its address.
  std::string id;
  // The state it serves when that is one that exists already (a controller that moved keeps its
  // tokens, layout and panels); none: a new one from `overview`.
  std::shared_ptr<ControllerModel> existingModel;
};

struct TouchRecord {
  std::uint16_t panel = 0;
  std::uint16_t swipedFrom = 0;  // 0 for a plain touch
};

struct ReceivedDatagram {
  std::chrono::steady_clock::time_point at;
  std::size_t bytes = 0;
  std::uint16_t fromPort = 0;  // the sender's, which tells one stream from another
  bool dropped = false;        // by the drop rate, unread
  bool valid = true;           // its length matched its count
};

class SimulatedController final : public SimulatedHub {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SimulatedController>> Start(
      ControllerOptions options);
  ~SimulatedController() override;

  std::string Describe() const override;
  const std::string& Address() const { return options.address; }
  const std::string& ID() const { return options.id; }
  // What it announces with mDNS: "_nanoleafapi._tcp", its name with the end of its ID, port
  // 16021, the TXT records "id", "md" (its model) and "srcvers" (its firmware), its address.
  platform::mdns::ServiceInstance Announcement() const;
  // The options of this controller moved to `address`: the same ID, tokens, layout and panels.
  // Destroy this one before starting that one.
  ControllerOptions MovedTo(const std::string& address) const;

  ControllerModel& Model() { return *model; }
  RequestLog& Requests() { return requests; }
  FaultSwitches& Faults() { return faults; }

  // While on, every HTTP port refuses connections (they are closed) and stream datagrams are
  // lost; switching it off listens again. An error when a port cannot be bound again.
  [[nodiscard]] Status SetRefusing(bool refusing);
  // The share (0 to 1) of stream datagrams dropped unread.
  void SetDatagramDropRate(double rate);

  std::vector<ReceivedDatagram> Datagrams(std::size_t from = 0) const;
  std::size_t DatagramCount() const;

  // One touch datagram with these records to the subscribed port; an error when no subscription
  // named one.
  [[nodiscard]] Status SendTouch(std::span<const TouchRecord> records);
  // Any bytes to the subscribed port, for malformed datagrams.
  [[nodiscard]] Status SendTouchBytes(std::span<const std::uint8_t> bytes);

 private:
  SimulatedController(ControllerOptions options, std::shared_ptr<ControllerModel> model);
  [[nodiscard]] Status listen();
  // Closes the HTTP listeners and the open subscriptions.
  void closeListeners();
  platform::httpserver::Response handleApi(const platform::httpserver::Request& request);
  void receive(const platform::Context& stop);

  // Constant after construction.
  const ControllerOptions options;
  const std::shared_ptr<ControllerModel> model;
  const platform::ContextWithCancel stopping;

  RequestLog requests;
  FaultSwitches faults;

  mutable std::mutex mu;
  // Guarded by mu.
  std::unique_ptr<platform::httpserver::Server> api;
  std::unique_ptr<platform::httpserver::Server> deviceInfo;
  std::vector<std::shared_ptr<platform::httpserver::ResponseStream>> subscriptions;
  std::vector<ReceivedDatagram> datagrams;
  double dropRate = 0;
  bool refusing = false;
  std::mt19937 random{std::random_device{}()};

  // Set up by Start, then constant; used from any thread (sending) and the receiver (receiving).
  std::unique_ptr<platform::udp::Socket> stream;
  std::thread receiver;
  std::thread pairingTimer;
};

}  // namespace quorbel::sim::nanoleaf
