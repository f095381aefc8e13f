// The contracts every part of the server meets on: events, commands, services and effects.
//
// Events and commands are immutable values shared by every queue that carries them
// (`EventPtr`, `CommandPtr`); they are safe to read from any thread. A service's handlers run on
// its own worker thread (or, for a privileged service, in the sender's thread under the bus lock);
// `Active()` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "platform/result.h"

namespace quorbel {

namespace device {
struct State;
}

class EventBus;

class Event {
 public:
  virtual ~Event() = default;
  virtual std::string EventDescription() const = 0;
};

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string CommandDescription() const = 0;
};

using EventPtr = std::shared_ptr<const Event>;
using CommandPtr = std::shared_ptr<const Command>;

// Implemented by the high-volume events and commands: the bus counts them under this key
// instead of printing them.
class Verbose {
 public:
  virtual ~Verbose() = default;
  virtual std::string VerboseKey() const = 0;
};

// Implemented by an event that carries several events as one bus message, so that a burst of them
// costs one delivery: the bus logs each part as if it had been sent alone (printed, or counted
// under its own verbose key), in order, and listeners that know the kind take the parts from it.
class Bundle {
 public:
  virtual ~Bundle() = default;
  virtual std::span<const EventPtr> Parts() const = 0;
};

// Implemented by an event or command that only some services handle: the bus queues it only for
// the queued services that hear its audience (and, an event, for every callback), so that a
// frequent message does not wake the worker of every other service. Privileged services get it as
// they get everything.
class Addressed {
 public:
  virtual ~Addressed() = default;
  virtual std::string_view Audience() const = 0;
};

// The message as its concrete type, or null: services dispatch with `if (auto* e = As<T>(event))`.
template <typename T, typename Message>
const T* As(const std::shared_ptr<const Message>& message) {
  return dynamic_cast<const T*>(message.get());
}

// The messages a queued service is sent, by their concrete types: every type, or only those named.
// A service that handles a few kinds of message names them, so that the rest never wake its
// worker.
class MessageTypes {
 public:
  static MessageTypes Every() { return MessageTypes(); }
  template <typename... Message>
  static MessageTypes Only() {
    MessageTypes only;
    only.every = false;
    only.types = {std::type_index(typeid(Message))...};
    only.sortTypes();
    return only;
  }

  bool Includes(const std::type_info& type) const;

 private:
  MessageTypes() = default;
  void sortTypes();

  bool every = true;
  std::vector<std::type_index> types;  // sorted, when not every
};

class Service {
 public:
  virtual ~Service() = default;
  virtual bool Active() const = 0;
  // `bus` is null for a privileged service (it runs under the bus lock and must not send).
  virtual void HandleEvent(EventBus* bus, const EventPtr& event) = 0;
  // A queued service's worker calls it after handling everything it took from the queue at one
  // wake-up, before it waits again: a service that gathers what its handlers make sends it here,
  // as one message. Never called for a privileged service.
  virtual void QueueDrained(EventBus* /*bus*/) {}
  // Whether it is sent the `Addressed` events of the audience; none by default.
  virtual bool Hears(std::string_view /*audience*/) const { return false; }
  // The types of message it is sent (an addressed one only when it also hears the audience);
  // asked once, when it joins. Every type by default.
  virtual MessageTypes Hearing() const { return MessageTypes::Every(); }
};

class ActiveService : public Service {
 public:
  virtual void HandleCommand(EventBus* bus, const CommandPtr& command) = 0;
};

// Effect frequencies and other intervals, in nanoseconds: as fine as the clocks, and wide enough
// (about 292 years) for any animation period a client may give.
using Duration = std::chrono::nanoseconds;

class Effect {
 public:
  virtual ~Effect() = default;
  virtual std::string EffectDescription() const = 0;
  virtual Duration Frequency() const = 0;
  // The state of the device at `index` among `length` matched devices in animation step `round`.
  virtual device::State State(int index, int length, int round) const = 0;
};

class VariableEffect : public Effect {
 public:
  virtual std::string VariableName() const = 0;
  virtual device::State VariableState(int index, int length, double value) const = 0;
};

using EffectPtr = std::shared_ptr<const Effect>;

// Embeddable: lets a service retire itself from the bus.
class ServiceCommon {
 public:
  bool Active() const { return inactive.load(std::memory_order_acquire) == 0; }

 protected:
  void markInactive() { inactive.store(1, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> inactive{0};
};

inline constexpr ErrorIdentity ErrUnexpectedResponse{"unexpected response from device"};
inline constexpr ErrorIdentity ErrIncorrectToken{"api token not accepted by device"};

}  // namespace quorbel
