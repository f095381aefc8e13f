// The hub service: the bus member that runs every hub of one kind for its driver (driver.h). It
// answers the hub commands naming the kind's driver, checks each address before anything reaches
// a request, runs each connection on a task of its own (running it again after a pause when a
// run ends, for kinds that reconnect), hands each connection only its own entries of the desired
// states, runs pairings and searches on tasks, and ends a hub's connection when the hub is
// forgotten or connected anew. It is sent only the commands it handles.
//
// Thread safety: a queued service; `HandleCommand` runs on its bus worker, the one writer of
// `hubs` (under `mu`, which `Stop` also takes), and never blocks on the network. Tasks run on
// threads of the service's and are handed what they need when they start. Lifetime: the service
// owns its driver, its connections and its tasks; `Stop` (and the destructor) ends them and waits
// for them. Stop the service before destroying the bus that handed it commands.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "bus/contracts.h"
#include "platform/background_tasks.h"
#include "platform/context.h"
#include "platform/periodic_timer.h"
#include "services/hub/driver.h"

namespace quorbel::commands {
struct ForgetDevice;
struct HubCommand;
struct MoveHub;
struct SearchDevices;
}  // namespace quorbel::commands

namespace quorbel::events {
struct HubMoved;
}

namespace quorbel::hub {

// The pause before a connection is run again after a run ended: `first` after a run in which the
// hub answered, doubling after each run in which it did not, up to `longest`.
struct Reconnect {
  std::chrono::nanoseconds first = std::chrono::seconds(5);
  std::chrono::nanoseconds longest = std::chrono::seconds(60);
};

// How long a move waits for the hub at the new address to prove itself.
inline constexpr std::chrono::seconds kMoveLimit{30};

// A hub that has not answered for this long while connected is unreachable.
inline constexpr std::chrono::seconds kAnswerLimit{60};

struct ServiceOptions {
  // None: a run that ends is not run again.
  std::optional<Reconnect> reconnect = Reconnect{};
  // How often the service looks at whether its hubs answer.
  std::chrono::nanoseconds statusPeriod = std::chrono::seconds(5);
  std::chrono::nanoseconds answerLimit = kAnswerLimit;
};

class Service final : public ActiveService {
 public:
  Service(std::unique_ptr<Driver> driver, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override;

  bool Active() const override { return true; }
  void HandleEvent(EventBus* bus, const EventPtr& event) override;
  void HandleCommand(EventBus* bus, const CommandPtr& command) override;
  // The state batches of the effects.
  bool Hears(std::string_view audience) const override;
  MessageTypes Hearing() const override;

  // Ends every connection, pairing and search, and waits for them. Idempotent.
  void Stop();

  // The kind of hub it runs; any thread.
  const HubKind& Kind() const { return driver->Kind(); }

 private:
  // What the service last said of a hub's status, shared by its connection task and the look at
  // whether it answers.
  struct status {
    std::mutex mu;
    // Guarded by mu.
    std::string state;  // empty: nothing said yet
    Clock::time_point saidAt{};
  };
  struct connected {
    std::shared_ptr<Connection> connection;
    platform::CancelFunc end;
    platform::Context context;
    std::shared_ptr<status> said;
    // Set when the hub is forgotten: its task wipes what the last run reported once it ends.
    std::shared_ptr<std::atomic<bool>> forgotten;
    // What it was connected with, for a move.
    std::shared_ptr<const commands::ConnectDevice> credentials;
  };

  // The hub the command names, when it names this kind's driver; nothing otherwise, and nothing
  // (after the driver's DeviceFailed, if any) for an address that must not reach a request.
  std::optional<Hub> hubOf(EventBus& bus, const commands::HubCommand& command,
                           Operation operation) const;
  void pair(EventBus& bus, const commands::PairDevice& command);
  void connect(EventBus& bus, const commands::ConnectDevice& command);
  void search(EventBus& bus, const commands::SearchDevices& command);
  void forget(EventBus& bus, const commands::ForgetDevice& command);
  void move(EventBus& bus, const commands::MoveHub& command);
  // The hub moved: its connection at the old address ends, unreported.
  void moved(const events::HubMoved& event);
  void desire(const std::map<std::string, device::State>& states,
              const std::set<std::string>& urgent) const;
  void runConnection(EventBus& bus, const std::string& commandID, const std::string& hubID,
                     const connected& slot) const;
  // Says the hub's status; only when it differs from what was said last, unless every time: a
  // failed run's DeviceFailed has said "failed" meanwhile.
  enum class Saying { IfChanged, EveryTime };
  static void say(EventBus& bus, const std::string& hubID, status& said, std::string_view state,
                  std::optional<Clock::time_point> since, const std::string& detail, Saying saying);
  // The look at every hub: answering again, or not for too long.
  void lookAtAnswers(EventBus& bus);
  void startLooking(EventBus& bus);

  // Constant after construction.
  const std::unique_ptr<Driver> driver;
  const ServiceOptions options;
  // Ends with the service: every connection, pairing and search derives from it.
  const platform::ContextWithCancel lifetime;

  mutable std::mutex mu;
  // Guarded by mu; changed on the worker only, so the worker reads it without the lock.
  std::map<std::string, connected> hubs;  // by hub ID

  platform::BackgroundTasks tasks;
  // Started with the first connection.
  platform::PeriodicTimer looking;
};

}  // namespace quorbel::hub
