// The TRÅDFRI service: pairs with IKEA TRÅDFRI gateways by the security code printed on them,
// connects to them with the stored identity and key, and hands the desired states of their
// lights to each gateway's bridge (see bridge.h). Gateways are never searched for; the IKEA
// app finds them.
//
// Thread safety: a queued service; `HandleCommand` runs on its bus worker and holds `mu` for
// the whole command, pairing and connecting included, so commands for this driver wait for one
// another. Lifetime: the service owns its bridges and their threads; `Stop` (or the destructor,
// or the end of the options' context) ends them. Stop the service before destroying the bus.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bus/contracts.h"
#include "services/tradfri/bridge.h"

namespace quorbel::tradfri {

using Options = BridgeOptions;

class Service final : public ActiveService {
 public:
  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override;

  bool Active() const override { return true; }
  // Ignores every event.
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  // SearchDevices, PairDevice and ConnectDevice naming "tradfri", SetState and SetStateBatch.
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;
  // The state batches of the effects.
  bool Hears(std::string_view audience) const override;

  // Ends every bridge's thread and waits for them. Idempotent.
  void Stop();

 private:
  // With mu held.
  void pair(EventBus& bus, const std::string& commandID, const GatewayAddress& address,
            const std::string& code);
  void connect(EventBus& bus, const std::string& commandID, const GatewayAddress& address,
               const std::string& credentials);
  Bridge* bridgeOf(const std::string& deviceID);

  const Options options;

  std::mutex mu;
  // Guarded by mu.
  std::map<std::string, std::shared_ptr<Bridge>> bridges;
};

// The service as the entry point joins it, after the Hue service. Quiets the CoAP library first:
// its own log output is discarded and it never ends the process.
std::shared_ptr<Service> NewService(Options options = {});

}  // namespace quorbel::tradfri
