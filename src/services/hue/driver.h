// The Hue service: the bus member that owns every Hue bridge. It answers the device commands
// whose IDs begin with "hue:" (pairing, connecting, sensor searches, desired states) and reports
// progress and failures as `Log`, `DeviceAccepted` and `DeviceFailed` events.
//
// Hub addresses from commands are checked before they reach a URL: a pairing or connection for
// anything but a host name or IP literal (with an optional port) is a `DeviceFailed`, and nothing
// is sent. A successful pairing records the bridge's public key with the key ("certificatePin"
// in the extras) and connects the bridge at once.
//
// Thread safety: `HandleCommand` and `HandleEvent` run on the service's worker thread only (the
// one writer of `bridges`); the connection, pairing and search tasks run on threads of their own
// and send their events with `RunEvent`. Lifetime: the service owns those threads; `Stop` (and
// the destructor) retires every bridge and waits for them. The bus the commands came from must
// outlive them: stop the service before destroying that bus.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bus/contracts.h"
#include "platform/background_tasks.h"
#include "platform/context.h"
#include "platform/hub_address.h"
#include "platform/result.h"
#include "services/hue/bridge.h"
#include "services/hue/client.h"

namespace quorbel::hue {

inline constexpr std::string_view kCertificatePin = "certificatePin";

// A bridge's address as commands give it after "hue:": a host name or IP literal, with an
// optional port.
[[nodiscard]] Result<platform::HubAddress> ParseBridgeAddress(std::string_view text);

struct ServiceOptions {
  std::chrono::nanoseconds reconnectDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds pairingLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds searchTimeout = std::chrono::seconds(30);
};

class Service final : public ActiveService {
 public:
  explicit Service(ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override;

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;
  // The state batches of the effects.
  bool Hears(std::string_view audience) const override;

  // Retires every bridge and waits for every task. Idempotent.
  void Stop();

 private:
  void connect(EventBus& bus, const std::string& id, const std::string& host,
               const std::string& key, const std::string& pin);
  void pair(EventBus& bus, const std::string& id, const std::string& host);

  // Constant after construction.
  const ServiceOptions options;
  const std::shared_ptr<Transport> transport;
  // Ends with the service: every bridge's context and the pairings derive from it.
  const platform::ContextWithCancel lifetime;

  // Changed only on the worker thread, which holds mu while it does.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Bridge>> bridges;

  platform::BackgroundTasks tasks;
};

// A service with no bridges yet.
std::shared_ptr<Service> NewService(ServiceOptions options = {});

}  // namespace quorbel::hue
