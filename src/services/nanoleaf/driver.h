// The Nanoleaf service: the bus member that owns every Nanoleaf controller. It pairs with a
// controller (obtaining a token, then connecting with it at once), keeps each connected
// controller running on a task of its own (a failed run is reported and retried five seconds
// later), searches a controller for newly added panels, and hands requested states to the
// bridges, each of which takes its own panels.
//
// Thread safety: a queued service; `HandleCommand` runs on its bus worker only, so `bridges` and
// `cancels` have one writer and no lock. The pairing, connection and search tasks run on threads
// of their own and are handed what they need when they start; `tasksMu` guards the list of
// those threads. Lifetime: the service owns its tasks. `Stop` (and the destructor) ends them and
// waits for them; stop the service before destroying the bus that handed it commands.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus/contracts.h"
#include "platform/context.h"
#include "platform/http/http_client.h"
#include "platform/hub_address.h"
#include "services/nanoleaf/bridge.h"

namespace quorbel::commands {
struct ConnectDevice;
struct PairDevice;
struct SearchDevices;
struct SetState;
}  // namespace quorbel::commands

namespace quorbel::nanoleaf {

enum class Registration { IdentifyOnly, ObtainToken };

struct Discovery {
  std::string token;  // empty unless a token was asked for
  DeviceInfo info;
};

// A controller's address as commands give it after "nanoleaf:": an IP literal and no port (the
// controller's ports are fixed, and its sockets take literals only).
[[nodiscard]] Result<platform::HubAddress> ParseControllerAddress(std::string_view text);

// The longest wait for a "device_info" answer: a host that never answers must not hold pairing.
inline constexpr std::chrono::seconds kDeviceInfoLimit{5};

// Identifies the controller at `address` by its "device_info" and, when asked, obtains a token
// (the controller issues one only while its pairing mode is on). A refusal reads as the answer's
// status line ("403 Forbidden").
[[nodiscard]] Result<Discovery> Discover(const platform::Context& context,
                                         platform::http::Client& client,
                                         const platform::HubAddress& address,
                                         Registration registration);

class Service final : public ActiveService {
 public:
  explicit Service(platform::http::ClientOptions clientOptions = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override;

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;
  // The state batches of the effects.
  bool Hears(std::string_view audience) const override;

  // Ends every task (connections, pairings, searches) and waits for them. Idempotent.
  void Stop();

 private:
  void pair(EventBus& bus, const commands::PairDevice& command);
  void connect(EventBus& bus, const commands::ConnectDevice& command);
  void search(EventBus& bus, const commands::SearchDevices& command);
  void setState(const commands::SetState& command);
  // Runs `task` on a thread of its own, reaping the threads of tasks that have ended.
  void startTask(std::function<void()> task);

  // Constant after construction.
  platform::http::Client client;
  const platform::ContextWithCancel lifetime;

  // Worker thread only.
  std::map<std::string, std::shared_ptr<Bridge>> bridges;
  std::map<std::string, platform::CancelFunc> cancels;

  struct task;
  std::mutex tasksMu;
  // Guarded by tasksMu.
  std::vector<std::unique_ptr<task>> tasks;
};

// NewService: a service with the process's default HTTP client.
std::shared_ptr<Service> NewService();

}  // namespace quorbel::nanoleaf
