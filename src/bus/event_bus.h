// The event bus: the one meeting point of every service.
//
// Privileged services (the device resolver) are called synchronously, in the sender's thread and
// under the bus lock, before anybody else sees a message; they must not call the bus from their
// handlers. Every other joined service has its own unbounded queue and worker thread and sees all
// messages in the one order in which they were sent. Each message is logged on standard output
// ("[EVENT] …", "[COMMAND] …") before delivery, except the verbose kinds, which are counted with
// one summary per 1000 on the standard logger.
//
// A message sent while a queued service handles a message of a trail (trail.h) joins that trail;
// each of its deliveries holds the trail until the service has handled it and sent what it
// gathered (QueueDrained).
//
// The bus counts the messages it carries by type, and its collector tells the process's metrics
// how many messages wait for each kind of service.
//
// Thread safety: every public operation may be called from any thread, including from handlers of
// queued services. Lifetime: the bus owns its worker threads; destroying it ends them (a worker
// finishes the handler it is in, then stops; queued messages are dropped) and joins them, so it
// must not be destroyed from one of its own handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "bus/contracts.h"
#include "bus/trail.h"
#include "platform/metrics.h"

namespace quorbel {

// Where the bus writes: message lines and verbose summaries. Tests capture them; the defaults are
// standard output and the standard logger.
struct BusOutput {
  std::function<void(std::string_view)> printLine;
  std::function<void(std::string_view)> logLine;
};

BusOutput StandardBusOutput();

// The verbose setting's text: true only for exactly "true"; null (unset) and anything else is
// false.
bool VerboseSwitch(const char* value);

struct EventBusOptions {
  // Print the high-volume events and commands instead of counting them.
  bool showVerboseEvents = false;
  BusOutput output = StandardBusOutput();
};

class EventBus {
 public:
  EventBus() : EventBus(EventBusOptions{}) {}
  explicit EventBus(EventBusOptions options);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;
  ~EventBus();

  // Adds a queued service and starts its worker; returns at once. The service leaves the bus
  // when its Active() first answers false.
  void Join(std::shared_ptr<Service> service);
  // Called under the bus lock for every message, before the queued services; never asked Active().
  void JoinPrivileged(std::shared_ptr<ActiveService> service);
  // A queued service that hands every event (no commands) to `callback` until it returns false.
  void JoinCallback(std::function<bool(const EventPtr&)> callback);

  void RunEvent(EventPtr event);
  void RunCommand(CommandPtr command);
  // RunCommand, and `trail` follows the command and everything it sets going.
  void RunCommand(CommandPtr command, TrailPtr trail);
  void RunEvents(const std::vector<EventPtr>& events);

  // The messages that wait in the longest queue of a service that takes commands, counting the
  // ones its worker has taken and not yet handled: the work a new command queues behind.
  std::size_t CommandBacklog();

  // Waits until every queued service has handled what was sent before the call, then again for
  // what they sent meanwhile, until a round ends in which nothing but the verbose kinds (which
  // keep coming while effects run) was sent; or until `deadline`. True when it came to rest.
  bool Settle(std::chrono::steady_clock::time_point deadline);

 private:
  struct serviceListener;
  struct serviceMessage {
    EventPtr event;
    CommandPtr command;
    // The trails the message belongs to, and its holds on them; none for most messages.
    std::shared_ptr<const std::vector<TrailPtr>> trails;
    std::vector<Trail::Hold> holds;
  };

  // `trails`: those of the message, null when it belongs to none.
  void send(EventPtr event, CommandPtr command,
            std::shared_ptr<const std::vector<TrailPtr>> trails);
  // Tells a worker to end once it has handled what it took.
  static void ringOut(serviceListener& listener);
  // With mu held: counts `count` messages of the key, adding a summary line to `summaries` each
  // time 1000 verbose messages have been counted.
  void countVerbose(const std::string& key, int count, std::vector<std::string>& summaries);
  // Counts a verbose message unless verbose messages are shown; false when it must be printed.
  bool countedAsVerbose(const Verbose* verbose);
  // Prints or counts each part of a bundle, as RunEvent would each one sent alone.
  void logParts(std::span<const EventPtr> parts);
  static void run(std::shared_ptr<serviceListener> listener);

  // Constant after construction.
  const bool showVerboseEvents;
  const BusOutput output;

  // Set once, under mu, when the destructor starts; workers read it without the lock.
  std::atomic<bool> stopping{false};
  // Messages sent that are not of a verbose kind, for Settle.
  std::atomic<std::uint64_t> notableSent{0};

  std::mutex mu;
  // Guarded by mu.
  // The count of each message type, found at its first message. Before the listeners, so that
  // it outlives them: a service they keep may keep a thread that sends until it goes.
  std::unordered_map<std::type_index, platform::Counter> messageCounts;
  std::vector<std::shared_ptr<serviceListener>> listeners;
  std::vector<std::shared_ptr<ActiveService>> privilegedList;
  int verboseCount = 0;
  std::map<std::string, int> verboseCounts;
  // Every worker thread, live or finished; finished ones are joined at the next Join.
  std::vector<std::pair<std::shared_ptr<serviceListener>, std::jthread>> workers;

  // Reads the listeners under mu; ended first thing in the destructor.
  platform::MetricCollection queueMetrics;
};

}  // namespace quorbel
