#include "bus/event_bus.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/log.h"

namespace quorbel {

namespace {

// The concrete type of what a pointer holds. Taken through a reference: clang counts typeid of a
// smart pointer's target as an expression with side effects.
template <typename T>
const std::type_info& dynamicType(const T& value) {
  return typeid(value);
}

// The trails of a message sent now: those the sending thread works for, and `also`.
std::shared_ptr<const std::vector<TrailPtr>> trailsOfSender(const TrailPtr& also = nullptr) {
  const std::span<const TrailPtr> current = CurrentTrails();
  if (current.empty() && !also) return nullptr;
  auto trails = std::make_shared<std::vector<TrailPtr>>(current.begin(), current.end());
  if (also) trails->push_back(also);
  return trails;
}

// What a trail's delivery of the message waits for, as its pending work tells it.
std::string deliveryOf(const EventPtr& event, const CommandPtr& command, const std::string& to) {
  std::string what = event ? event->EventDescription() : command->CommandDescription();
  constexpr std::size_t kLongest = 120;
  if (what.size() > kLongest) what = what.substr(0, kLongest) + "…";
  return what + " for " + to;
}

// A type's name as metrics show it: "events.HardwareState", "uistate.Service".
std::string typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  for (std::string_view noise : {"quorbel::", "(anonymous namespace)::"}) {
    for (auto at = name.find(noise); at != std::string::npos; at = name.find(noise)) {
      name.erase(at, noise.size());
    }
  }
  for (auto at = name.find("::"); at != std::string::npos; at = name.find("::")) {
    name.replace(at, 2, ".");
  }
  return name;
}

}  // namespace

struct EventBus::serviceListener {
  serviceListener(EventBus* bus, std::shared_ptr<Service> service)
      : bus(bus),
        service(std::move(service)),
        takesCommands(dynamic_cast<ActiveService*>(this->service.get()) != nullptr),
        hearing(this->service->Hearing()),
        name(typeName(dynamicType(*this->service))) {
    queue.reserve(16);
  }

  // Queued and not yet handled.
  std::uint64_t Waiting() const {
    return queued.load(std::memory_order_acquire) - handled.load(std::memory_order_acquire);
  }

  std::mutex mu;
  // Each worker sleeps on its own: a message wakes only the services it is queued for, and a
  // worker that is busy when more comes is not woken at all.
  std::condition_variable awake;
  EventBus* const bus;
  // Guarded by mu.
  std::vector<serviceMessage> queue;
  bool asleep = false;
  // Set when the bus ends or finds the service inactive: the worker ends without a message.
  bool leaving = false;
  const std::shared_ptr<Service> service;
  const bool takesCommands;
  const MessageTypes hearing;
  const std::string name;  // of the service's type, for metrics
  // Set by the worker as its last act, so Join may join the thread without waiting.
  std::atomic<bool> finished{false};
  // Counts of messages ever queued (advanced under mu) and handled (by the worker).
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> handled{0};
};

namespace {

class callbackService final : public Service, public ServiceCommon {
 public:
  explicit callbackService(std::function<bool(const EventPtr&)> cb) : cb(std::move(cb)) {}

  bool Active() const override { return ServiceCommon::Active(); }
  void HandleEvent(EventBus*, const EventPtr& event) override {
    if (!cb(event)) markInactive();
  }
  bool Hears(std::string_view) const override { return true; }

 private:
  const std::function<bool(const EventPtr&)> cb;
};

}  // namespace

BusOutput StandardBusOutput() { return {platform::PrintLine, platform::LogPrint}; }

bool VerboseSwitch(const char* value) {
  return value != nullptr && std::strcmp(value, "true") == 0;
}

EventBus::EventBus(EventBusOptions options)
    : showVerboseEvents(options.showVerboseEvents), output(std::move(options.output)) {
  queueMetrics = platform::ProcessMetrics().Collect([this](platform::MetricSink& sink) {
    sink.Family("quorbel4_bus_queue_messages",
                "Messages queued for a kind of service and not yet handled.",
                platform::MetricKind::Gauge, {"service"});
    std::lock_guard lock(mu);
    for (const auto& listener : listeners) {
      sink.Sample({listener->name}, static_cast<double>(listener->Waiting()));
    }
  });
}

EventBus::~EventBus() {
  queueMetrics = {};
  decltype(workers) ending;
  decltype(privilegedList) privileged;
  {
    std::lock_guard lock(mu);
    stopping.store(true, std::memory_order_release);
    for (const auto& [listener, worker] : workers) ringOut(*listener);
    ending.swap(workers);
    privileged.swap(privilegedList);
  }
  // Each jthread joins as it goes.
  ending.clear();
  // Outside the lock and while the bus is still whole: a privileged service may own a thread that
  // is sending right now (the resolver's alias events) and joins it when destroyed.
  privileged.clear();
}

void EventBus::ringOut(serviceListener& listener) {
  {
    std::lock_guard lock(listener.mu);
    listener.leaving = true;
    listener.asleep = false;
  }
  listener.awake.notify_one();
}

void EventBus::Join(std::shared_ptr<Service> service) {
  auto listener = std::make_shared<serviceListener>(this, std::move(service));
  std::jthread worker(&EventBus::run, listener);
  // Workers that have ended are joined when this goes, outside the lock.
  decltype(workers) finished;
  {
    std::lock_guard lock(mu);
    listeners.push_back(listener);
    auto ended = std::partition(workers.begin(), workers.end(), [](const auto& entry) {
      return !entry.first->finished.load(std::memory_order_acquire);
    });
    std::move(ended, workers.end(), std::back_inserter(finished));
    workers.erase(ended, workers.end());
    workers.emplace_back(std::move(listener), std::move(worker));
  }
}

void EventBus::JoinPrivileged(std::shared_ptr<ActiveService> service) {
  std::lock_guard lock(mu);
  privilegedList.push_back(std::move(service));
}

void EventBus::JoinCallback(std::function<bool(const EventPtr&)> callback) {
  Join(std::make_shared<callbackService>(std::move(callback)));
}

void EventBus::RunEvent(EventPtr event) {
  if (const auto* bundle = dynamic_cast<const Bundle*>(event.get())) {
    logParts(bundle->Parts());
  } else {
    const auto* verbose = dynamic_cast<const Verbose*>(event.get());
    if (verbose == nullptr) notableSent.fetch_add(1, std::memory_order_acq_rel);
    if (!countedAsVerbose(verbose)) output.printLine("[EVENT] " + event->EventDescription());
  }
  send(std::move(event), nullptr, trailsOfSender());
}

void EventBus::RunCommand(CommandPtr command) {
  const auto* verbose = dynamic_cast<const Verbose*>(command.get());
  if (verbose == nullptr) notableSent.fetch_add(1, std::memory_order_acq_rel);
  if (!countedAsVerbose(verbose)) output.printLine("[COMMAND] " + command->CommandDescription());
  send(nullptr, std::move(command), trailsOfSender());
}

void EventBus::RunCommand(CommandPtr command, TrailPtr trail) {
  const auto* verbose = dynamic_cast<const Verbose*>(command.get());
  if (verbose == nullptr) notableSent.fetch_add(1, std::memory_order_acq_rel);
  if (!countedAsVerbose(verbose)) output.printLine("[COMMAND] " + command->CommandDescription());
  send(nullptr, std::move(command), trailsOfSender(trail));
}

std::size_t EventBus::CommandBacklog() {
  std::uint64_t longest = 0;
  std::lock_guard lock(mu);
  for (const auto& listener : listeners) {
    if (listener->takesCommands) longest = std::max(longest, listener->Waiting());
  }
  return static_cast<std::size_t>(longest);
}

bool EventBus::Settle(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono_literals;
  for (;;) {
    const std::uint64_t sentBefore = notableSent.load(std::memory_order_acquire);
    std::vector<std::pair<std::shared_ptr<serviceListener>, std::uint64_t>> marks;
    {
      std::lock_guard lock(mu);
      for (const auto& listener : listeners)
        marks.emplace_back(listener, listener->queued.load(std::memory_order_acquire));
    }
    for (const auto& [listener, mark] : marks) {
      // A worker that has ended handles nothing more.
      while (listener->handled.load(std::memory_order_acquire) < mark &&
             !listener->finished.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
      }
    }
    if (notableSent.load(std::memory_order_acquire) == sentBefore) return true;
  }
}

void EventBus::RunEvents(const std::vector<EventPtr>& events) {
  for (const EventPtr& event : events) RunEvent(event);
}

bool EventBus::countedAsVerbose(const Verbose* verbose) {
  if (verbose == nullptr || showVerboseEvents) return false;
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(mu);
    countVerbose(verbose->VerboseKey(), 1, summaries);
  }
  // Written after the lock is released: the logger is a system call away.
  for (const std::string& summary : summaries) output.logLine(summary);
  return true;
}

void EventBus::logParts(std::span<const EventPtr> parts) {
  // The hidden parts as runs of one key (a bundle is mostly of one kind), counted under one lock.
  std::vector<std::pair<std::string, int>> hidden;
  for (const EventPtr& part : parts) {
    const auto* verbose = dynamic_cast<const Verbose*>(part.get());
    if (verbose == nullptr) notableSent.fetch_add(1, std::memory_order_acq_rel);
    if (verbose == nullptr || showVerboseEvents) {
      output.printLine("[EVENT] " + part->EventDescription());
      continue;
    }
    std::string key = verbose->VerboseKey();
    if (hidden.empty() || hidden.back().first != key) {
      hidden.emplace_back(std::move(key), 1);
    } else {
      ++hidden.back().second;
    }
  }
  if (hidden.empty()) return;
  std::vector<std::string> summaries;
  {
    std::lock_guard lock(mu);
    for (const auto& [key, count] : hidden) countVerbose(key, count, summaries);
  }
  for (const std::string& summary : summaries) output.logLine(summary);
}

void EventBus::countVerbose(const std::string& key, int count,
                            std::vector<std::string>& summaries) {
  while (count > 0) {
    // Up to the next summary, so that each line tells of exactly 1000.
    const int counted = std::min(count, 1000 - verboseCount);
    verboseCounts[key] += counted;
    verboseCount += counted;
    count -= counted;
    if (verboseCount < 1000) return;
    std::string line = "[EVENT] 1000 verbose events hidden (";
    const char* separator = "";
    for (const auto& [name, counts] : verboseCounts) {
      line.append(separator).append(name).append(":").append(std::to_string(counts));
      separator = ", ";
    }
    line.append(")");
    summaries.push_back(std::move(line));
    verboseCounts.clear();
    verboseCount = 0;
  }
}

void EventBus::send(EventPtr event, CommandPtr command,
                    std::shared_ptr<const std::vector<TrailPtr>> trails) {
  static platform::MetricFamily& sent = platform::ProcessMetrics().Counters(
      "quorbel4_bus_messages_total",
      "Messages put on the bus, by kind (event or command) and type.", {"kind", "type"});
  const std::type_info& type = event ? dynamicType(*event) : dynamicType(*command);
  // Woken after the bus lock is released: a wake-up is a system call, and senders would queue
  // behind it.
  std::vector<std::shared_ptr<serviceListener>> sleepers;
  {
    std::lock_guard lock(mu);
    auto [count, fresh] = messageCounts.try_emplace(type);
    if (fresh) count->second = sent.CounterWith({event ? "event" : "command", typeName(type)});
    count->second.Add();
    {
      // What a privileged service hands on to a thread of its own goes on with the trails.
      std::optional<TrailScope> scope;
      if (trails) scope.emplace(*trails);
      for (const auto& privileged : privilegedList) {
        if (command) privileged->HandleCommand(this, command);
        if (event) privileged->HandleEvent(nullptr, event);
      }
    }
    const auto* addressed = event ? dynamic_cast<const Addressed*>(event.get())
                                  : dynamic_cast<const Addressed*>(command.get());
    bool anyInactive = false;
    for (auto& listener : listeners) {
      if (!listener->hearing.Includes(type)) continue;
      if (addressed != nullptr && !listener->service->Hears(addressed->Audience())) continue;
      if (listener->service->Active()) {
        std::lock_guard queueLock(listener->mu);
        listener->queue.push_back(
            {event, command, trails,
             trails ? TakeHolds(*trails, deliveryOf(event, command, listener->name))
                    : std::vector<Trail::Hold>{}});
        listener->queued.fetch_add(1, std::memory_order_acq_rel);
        if (std::exchange(listener->asleep, false)) sleepers.push_back(listener);
      } else {
        // Its worker may sleep until a message comes that it would never get.
        ringOut(*listener);
        listener.reset();
        anyInactive = true;
      }
    }
    if (anyInactive)
      listeners.erase(std::remove(listeners.begin(), listeners.end(), nullptr), listeners.end());
  }
  for (const auto& sleeper : sleepers) sleeper->awake.notify_one();
}

namespace {

// Runs one drained batch in order, counting each message handled, and then QueueDrained; false
// once the worker must end. The last message counts once QueueDrained has sent what it gathered,
// so that a settled bus has seen what the handlers made, as when they send it themselves. Each
// handler works for its message's trails, and QueueDrained for those of the whole batch, which
// the batch's deliveries hold until then.
template <typename Batch, typename KeepGoing>
bool handleBatch(EventBus* bus, Service& service, ActiveService* active, Batch& batch,
                 std::atomic<std::uint64_t>& handled, KeepGoing keepGoing) {
  std::vector<TrailPtr> batchTrails;
  for (std::size_t index = 0; index < batch.size(); ++index) {
    if (!keepGoing()) return false;
    const auto& message = batch[index];
    std::optional<TrailScope> scope;
    if (message.trails) {
      scope.emplace(*message.trails);
      for (const TrailPtr& trail : *message.trails) {
        if (std::find(batchTrails.begin(), batchTrails.end(), trail) == batchTrails.end())
          batchTrails.push_back(trail);
      }
    }
    if (message.event) service.HandleEvent(bus, message.event);
    if (message.command && active != nullptr) active->HandleCommand(bus, message.command);
    if (index + 1 < batch.size()) handled.fetch_add(1, std::memory_order_acq_rel);
  }
  {
    std::optional<TrailScope> scope;
    if (!batchTrails.empty()) scope.emplace(std::move(batchTrails));
    service.QueueDrained(bus);
  }
  for (auto& message : batch) {
    for (Trail::Hold& hold : message.holds) hold.Done();
  }
  if (!batch.empty()) handled.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace

void EventBus::run(std::shared_ptr<serviceListener> listener) {
  {
    EventBus* bus = listener->bus;
    Service& service = *listener->service;
    auto* active = dynamic_cast<ActiveService*>(&service);
    auto keepGoing = [&] {
      return !bus->stopping.load(std::memory_order_acquire) && service.Active();
    };
    std::vector<serviceMessage> batch;
    batch.reserve(16);
    for (;;) {
      {
        std::unique_lock lock(listener->mu);
        while (listener->queue.empty() && !listener->leaving) {
          listener->asleep = true;
          listener->awake.wait(lock);
        }
        listener->asleep = false;
        batch.swap(listener->queue);
      }
      if (!keepGoing()) break;
      const bool goOn = handleBatch(bus, service, active, batch, listener->handled, keepGoing);
      batch.clear();
      if (!goOn) break;
    }
  }
  listener->finished.store(true, std::memory_order_release);
}

}  // namespace quorbel
