// A simulated Hue bridge on a loopback address of its own, on the real ports (443, 80 for the v1
// interface, UDP 2100 for the entertainment stream), for tests of the Hue driver. The address is
// held while the bridge runs, and across a restart of the bridge (`Restart`), so that a test can
// make it go away and come back where it was, or let something that is no bridge answer there
// meanwhile (`Impersonate`).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/httpserver/server.h"
#include "sim/hue/simulated_bridge.h"
#include "support/loopback.h"

namespace quorbel::testsupport {

class BridgeOnLoopback {
 public:
  explicit BridgeOnLoopback(sim::hue::BridgeOptions options = {})
      : address(LoopbackAddress::Reserve(
            {{443, Transport::TCP}, {80, Transport::TCP}, {2100, Transport::UDP}})),
        options(std::move(options)) {
    if (!address) {
      ADD_FAILURE() << address.error().Text();
      return;
    }
    this->options.address = address->Text();
    Restart();
  }

  // Stops the bridge (if it runs) and starts a new one on the same address, presenting the same
  // certificate and knowing the same keys unless `identity` says to present another.
  void Restart(std::optional<platform::httpserver::TlsIdentity> identity = std::nullopt) {
    Stop();
    if (identity) options.identity = std::move(identity);
    auto started = sim::hue::SimulatedBridge::Start(options);
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return;
    }
    bridge = std::move(*started);
  }
  // The bridge stops, and until the next Restart whatever comes to its HTTPS port is answered
  // 200 with `body`, under a certificate of its own.
  void Impersonate(std::string body) {
    Stop();
    auto identity = platform::httpserver::GenerateSelfSigned(options.address);
    if (!identity) {
      ADD_FAILURE() << identity.error().Text();
      return;
    }
    platform::httpserver::ServerOptions server;
    server.listen = options.address + ":443";
    server.tls = std::move(*identity);
    for (const char* method : {"GET", "PUT", "POST"}) {
      server.routes.Add(method, "/*",
                        [body, asked = impostorRequests](const platform::httpserver::Request&) {
                          ++*asked;
                          return platform::httpserver::JsonResponse(200, body);
                        });
    }
    auto started = platform::httpserver::Server::New(std::move(server));
    if (!started) {
      ADD_FAILURE() << started.error().Text();
      return;
    }
    impostor = std::move(*started);
  }
  // How many requests impostors on this address have answered.
  int ImpostorRequests() const { return *impostorRequests; }

  // Gone until the next Restart, which brings back its identity and keys.
  void Stop() {
    impostor.reset();
    if (!bridge) return;
    options.identity = bridge->Identity();
    options.keys = bridge->Keys();
    options.clientKeys = bridge->ClientKeys();
    bridge.reset();
  }

  sim::hue::SimulatedBridge* operator->() const { return bridge.get(); }
  sim::hue::SimulatedBridge& operator*() const { return *bridge; }
  const std::string& Address() const { return options.address; }

 private:
  Result<LoopbackAddress> address;
  sim::hue::BridgeOptions options;
  std::unique_ptr<sim::hue::SimulatedBridge> bridge;
  const std::shared_ptr<std::atomic<int>> impostorRequests = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<platform::httpserver::Server> impostor;
};

}  // namespace quorbel::testsupport
