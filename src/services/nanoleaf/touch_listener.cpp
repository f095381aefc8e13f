#include "services/nanoleaf/touch_listener.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "bus/event_bus.h"
#include "events/trigger_events.h"
#include "platform/http/http_client.h"
#include "platform/log.h"
#include "platform/udp/udp_socket.h"
#include "services/nanoleaf/bridge.h"
#include "services/nanoleaf/datagrams.h"

namespace quorbel::nanoleaf {

namespace {

using platform::Clock;

constexpr std::chrono::seconds kCooldown{1};
// Bounds one receive, so that the loop in listen rechecks its flag and context even when no touch
// arrives.
constexpr std::chrono::seconds kReadDeadline{1};
constexpr std::chrono::seconds kPause{3};

// The text form a received datagram's sender has, so that "fe80:0::1" and "fe80::1" compare
// equal.
std::string canonicalIP(const platform::HubAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ipv6) {
    in6_addr ipv6{};
    // Text that does not parse as an address is returned unchanged and later compared as it
    // stands.
    if (inet_pton(AF_INET6, address.host.c_str(), &ipv6) != 1) return address.host;
    return inet_ntop(AF_INET6, &ipv6, text.data(), text.size());
  }
  in_addr ipv4{};
  if (inet_pton(AF_INET, address.host.c_str(), &ipv4) != 1) return address.host;
  return inet_ntop(AF_INET, &ipv4, text.data(), text.size());
}

class touchListener {
 public:
  touchListener(Bridge& bridge, EventBus& bus)
      : bridge(bridge), bus(bus), controllerIP(canonicalIP(bridge.Address())) {}

  void Run(const platform::Context& context) {
    while (!context.Done()) {
      listen(context);
      // The pause follows a listen that failed at once too, so a controller that refuses is not
      // asked in a tight loop.
      if (context.WaitFor(kPause)) return;
    }
  }

 private:
  // One subscription: until it, the socket or the context ends.
  void listen(const platform::Context& context) {
    // The controller sends from the family of its own address.
    auto socket = platform::udp::Socket::Bind(bridge.Address().ipv6 ? "::" : "", 0);
    if (!socket) {
      platform::LogPrint("Socket error: " + socket.error().Text());
      return;
    }
    const auto subscription = platform::WithCancel(context);
    platform::http::Request request;
    request.url = bridge.URL({"events"}) + "?id=4";
    request.hub = ControllerID(bridge.Host());
    request.headers.push_back({"TouchEventsPort", std::to_string(socket->LocalPort())});
    auto response = bridge.HTTPClient().Open(subscription.context, request);
    if (!response) {
      platform::LogPrint("HTTP error: " + bridge.Redact(response.error()).Text());
      return;
    }
    // The controller keeps the subscription while its answer is being read; when it ends the
    // answer, touches stop coming, so the listener subscribes afresh.
    std::atomic<bool> subscribed{true};
    std::thread discarding([&] {
      (void)response->body->Discard();
      subscribed.store(false);
      subscription.cancel();
    });
    while (subscribed.load() && !subscription.context.Done()) {
      auto datagram = socket->Receive(subscription.context, Clock::now() + kReadDeadline);
      if (!datagram) {
        if (datagram.error().Is(platform::udp::ErrReceiveTimeout)) continue;
        if (!subscription.context.Done())
          platform::LogPrint("UDP error: " + datagram.error().Text());
        break;
      }
      // Anyone on the network can send to the port; only the controller's touches count.
      if (datagram->from.address != controllerIP) continue;
      handle(datagram->bytes);
    }
    subscription.cancel();
    discarding.join();
  }

  void handle(const std::vector<std::uint8_t>& bytes) {
    const PanelEventMessage message(bytes);
    if (!message.ValidateLength()) {
      platform::LogPrint("Bad message length field");
      return;
    }
    for (std::size_t k = 0; k < message.Count(); ++k) {
      const std::uint16_t panelID = message.PanelID(k);
      const TouchedPanels panels = bridge.LookUpTouch(panelID, message.SwipedFromPanelID(k));
      const auto now = Clock::now();
      if (const auto quiet = cooldowns.find(panelID);
          quiet != cooldowns.end() && now < quiet->second) {
        continue;
      }
      auto pressed = std::make_shared<events::ButtonPressed>();
      pressed->ID =
          panels.touched.value_or(fmt::format("nanoleaf:{}:meta:{:x}", bridge.Host(), panelID));
      pressed->SwipedID = panels.swipedFrom;
      pressed->Name = "Touch";
      if (bridge.KeepsOut(*pressed)) continue;
      bus.RunEvent(std::move(pressed));
      cooldowns[panelID] = now + kCooldown;
    }
  }

  Bridge& bridge;
  EventBus& bus;
  const std::string controllerIP;
  // Lasts across subscriptions.
  std::map<std::uint16_t, Clock::time_point> cooldowns;
};

}  // namespace

void runTouchListener(Bridge& bridge, const platform::Context& context, EventBus& bus) {
  touchListener(bridge, bus).Run(context);
}

}  // namespace quorbel::nanoleaf
