// The interface a hub driver implements for the shared hub service (service.h): what its hubs
// are (`Kind`), how it pairs with one, how it makes a connection, and how it words what goes
// wrong. A `Connection` is one live connection to one hub, which the service runs, hands that
// hub's desired states, searches and ends. Everything else a driver does today in its own way
// (dispatching commands, checking addresses, the connection task with its reconnect pause,
// stopping) the service does once for every kind.
//
// Thread safety: the service calls `Pair`, `Connection::Run` and `Connection::Search` on threads
// of its own, one call per thread, and `Connection::Desire` from its bus worker while the others
// may run; a driver's other members are called from the bus worker and must not block. Lifetime:
// the service owns the driver and its connections; a connection is dropped once its run and its
// searches have ended.
#pragma once

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/state.h"
#include "platform/context.h"
#include "platform/result.h"
#include "services/hub/hub_kind.h"
#include "services/hub/send_budget.h"

namespace quorbel {
class EventBus;
}

namespace quorbel::commands {
struct ConnectDevice;
struct PairDevice;
}  // namespace quorbel::commands

namespace quorbel::hub {

// One device's newest desired state, as the service hands it over: valid during the call.
struct DesiredState {
  const std::string& id;
  const device::State& state;
  Urgency urgency;
};

// What a command asked for, for the wording of its failures.
enum class Operation { Pairing, Connecting, Searching };

class Connection {
 public:
  virtual ~Connection() = default;

  // When the hub last answered on this connection (any answer to any request, or anything it
  // sent of itself); none before its first. The service tells from it whether the hub answers.
  std::optional<Clock::time_point> LastAnswer() const;

  // Connects and keeps the hub in step until `context` ends (success) or the connection fails;
  // blocks its caller. The service runs it again after a pause, on a context of its own each time.
  [[nodiscard]] virtual Status Run(const platform::Context& context, EventBus& bus) = 0;
  // The desired states of this hub's devices, in ID order: every ID belongs to the hub. Must not
  // block: the newest state is taken and sent by the connection's own threads.
  virtual void Desire(std::span<const DesiredState> states) = 0;
  // Looks for newly added devices and reports what it found or why it could not (`commandID` is
  // the search command's); until `context` ends at most.
  virtual void Search(const platform::Context& context, const std::string& commandID,
                      EventBus& bus) = 0;
  // One device of the hub was forgotten: its reports stay out until the hub reports it as a new
  // device again (it was taken out of the hub and put back, say), which is logged.
  virtual void Forget(const std::string& deviceID, EventBus& bus) = 0;

 protected:
  // Said whenever the hub answered; any thread.
  void Answered() const;

 private:
  // The steady clock's count at the last answer; kNever before the first.
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  mutable std::atomic<Clock::rep> lastAnswer{kNever};
};

class Driver {
 public:
  virtual ~Driver() = default;

  virtual const HubKind& Kind() const = 0;

  // The text of the DeviceFailed for a command whose address was refused, or nothing when such a
  // command is ignored without a word.
  virtual std::optional<std::string> AddressFailure(Operation operation,
                                                    const Error& error) const = 0;
  // The DeviceFailed text for every search, when this kind is never searched; nothing otherwise.
  virtual std::optional<std::string> SearchRefusal() const { return std::nullopt; }

  // Pairs with the hub and reports the outcome itself (DeviceAccepted, and a ConnectDevice with
  // the new credentials so that its devices appear at once); until `context` ends at most.
  virtual void Pair(const platform::Context& context, const Hub& hub,
                    const commands::PairDevice& command, EventBus& bus) = 0;

  // Whether the hub at another address is the one the stored connection names: it takes the
  // stored credentials and proves to be that hub (its pinned certificate, its token, its
  // identity). Until `context` ends at most; no events.
  [[nodiscard]] virtual Status SameHub(const platform::Context& context, const Hub& at,
                                       const commands::ConnectDevice& stored) = 0;

  // A connection with the command's credentials; no I/O.
  virtual std::shared_ptr<Connection> NewConnection(const Hub& hub,
                                                    const commands::ConnectDevice& command) = 0;
  // Said once when a connection's task starts, before its first run.
  virtual void ConnectionStarting(EventBus& /*bus*/, const std::string& /*commandID*/) const {}
  // Reports a run that failed (the service then pauses and runs it again, if the kind reconnects).
  virtual void RunFailed(EventBus& bus, const std::string& commandID, const Error& error) const = 0;
  // The hub status a failed run of a hub that answered leads to (events::kHubRefused for a key it
  // does not take, events::kHubRunFailed by default, or a state of the kind's own).
  virtual std::string ProblemOf(const Error& error) const;
};

}  // namespace quorbel::hub
