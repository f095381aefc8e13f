// Delivery throughput of the bus: 4 senders, 10 and 20 joined services (as many as the server
// runs), against a plain mutex-and-condition-variable queue per consumer, notified at every push,
// doing the same deliveries in the same run. Then the cost of waking: one message at a time, each
// sent once every worker sleeps again (as a 20 Hz effect's messages come), in the process's CPU
// time per message, all threads counted: to all 20 services, and addressed to 2 of them (as an
// effect's state batches are), against plain queues of only those 2.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <atomic>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "common/ratio_reporter.h"

namespace {

constexpr int kSenders = 4;
constexpr int kPerSender = 2500;
constexpr int kConsumerCounts[] = {10, 20};

// The high-volume kind: counted by the bus, not printed.
struct StateEvent : quorbel::Event, quorbel::Verbose {
  std::string EventDescription() const override { return "StateEvent()"; }
  std::string VerboseKey() const override { return "HardwareState"; }
};

constexpr std::string_view kAudience = "states";
constexpr int kAudienceSize = 2;

struct AddressedStateEvent final : StateEvent, quorbel::Addressed {
  std::string_view Audience() const override { return kAudience; }
};

// What both sides do per delivery; `finished` counts consumers done with the round.
struct Consumer {
  void Handle() {
    if (handled.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
      finished->fetch_add(1, std::memory_order_release);
      finished->notify_all();
    }
  }
  std::atomic<long> handled{0};
  long target = 0;
  std::atomic<int>* finished = nullptr;
};

// Runs one round: every sender sends kPerSender messages through `send`, then all consumers finish.
template <typename Send>
void runRound(std::vector<std::unique_ptr<Consumer>>& consumers, std::atomic<int>& finished,
              Send send) {
  finished.store(0);
  for (auto& consumer : consumers)
    consumer->target = consumer->handled.load() + long{kSenders} * kPerSender;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&] {
      for (int i = 0; i < kPerSender; i++) send(std::make_shared<const StateEvent>());
    });
  }
  for (auto& sender : senders) sender.join();
  const int count = static_cast<int>(consumers.size());
  for (int done = finished.load(std::memory_order_acquire); done < count;
       done = finished.load(std::memory_order_acquire)) {
    finished.wait(done);
  }
}

std::vector<std::unique_ptr<Consumer>> makeConsumers(std::atomic<int>& finished, int count) {
  std::vector<std::unique_ptr<Consumer>> consumers;
  for (int i = 0; i < count; i++) {
    consumers.push_back(std::make_unique<Consumer>());
    consumers.back()->finished = &finished;
  }
  return consumers;
}

class CountingService final : public quorbel::ActiveService {
 public:
  explicit CountingService(Consumer& consumer, bool hearsAudience = false)
      : consumer(consumer), hearsAudience(hearsAudience) {}
  bool Active() const override { return true; }
  void HandleEvent(quorbel::EventBus*, const quorbel::EventPtr&) override { consumer.Handle(); }
  void HandleCommand(quorbel::EventBus*, const quorbel::CommandPtr&) override {}
  bool Hears(std::string_view audience) const override {
    return hearsAudience && audience == kAudience;
  }

 private:
  Consumer& consumer;
  const bool hearsAudience;
};

// The CPU time of every thread of the process so far, in nanoseconds.
double processCPUNanoseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto nanoseconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1e9 + static_cast<double>(time.tv_usec) * 1e3;
  };
  return nanoseconds(usage.ru_utime) + nanoseconds(usage.ru_stime);
}

// Sends one message per iteration and waits until every consumer handled it, so each finds the
// workers asleep; reports the process's CPU per message.
template <typename Message = StateEvent, typename Send>
void runSparse(benchmark::State& state, std::vector<std::unique_ptr<Consumer>>& consumers,
               std::atomic<int>& finished, Send send) {
  const int count = static_cast<int>(consumers.size());
  const double before = processCPUNanoseconds();
  for (auto _ : state) {
    finished.store(0);
    for (auto& consumer : consumers) consumer->target = consumer->handled.load() + 1;
    send(std::make_shared<const Message>());
    for (int done = finished.load(std::memory_order_acquire); done < count;
         done = finished.load(std::memory_order_acquire)) {
      finished.wait(done);
    }
  }
  state.counters["cpu_ns_per_message"] =
      (processCPUNanoseconds() - before) / static_cast<double>(state.iterations());
}

long deliveriesPerRound(int consumers) { return long{kSenders} * kPerSender * consumers; }

void BM_Bus(benchmark::State& state) {
  std::atomic<int> finished{0};
  const int count = static_cast<int>(state.range(0));
  auto consumers = makeConsumers(finished, count);
  quorbel::EventBus bus(
      quorbel::EventBusOptions{false, {[](std::string_view) {}, [](std::string_view) {}}});
  for (auto& consumer : consumers) bus.Join(std::make_shared<CountingService>(*consumer));
  for (auto _ : state) {
    runRound(consumers, finished, [&](quorbel::EventPtr event) { bus.RunEvent(std::move(event)); });
  }
  state.SetItemsProcessed(state.iterations() * deliveriesPerRound(count));
}

// The reference: one queue per consumer, the sender locks and notifies each in turn.
class PlainQueue {
 public:
  explicit PlainQueue(Consumer& consumer) : worker([this, &consumer] { run(consumer); }) {}
  ~PlainQueue() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    changed.notify_one();
    worker.join();
  }
  void Push(const quorbel::EventPtr& event) {
    {
      std::lock_guard lock(mu);
      queue.push_back(event);
    }
    changed.notify_one();
  }

 private:
  void run(Consumer& consumer) {
    std::vector<quorbel::EventPtr> batch;
    std::unique_lock lock(mu);
    while (!stopping) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      batch.swap(queue);
      lock.unlock();
      for (std::size_t i = 0; i < batch.size(); i++) consumer.Handle();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<quorbel::EventPtr> queue;
  bool stopping = false;
  std::thread worker;
};

void BM_Baseline(benchmark::State& state) {
  std::atomic<int> finished{0};
  const int count = static_cast<int>(state.range(0));
  auto consumers = makeConsumers(finished, count);
  std::vector<std::unique_ptr<PlainQueue>> queues;
  for (auto& consumer : consumers) queues.push_back(std::make_unique<PlainQueue>(*consumer));
  for (auto _ : state) {
    runRound(consumers, finished, [&](const quorbel::EventPtr& event) {
      for (auto& queue : queues) queue->Push(event);
    });
  }
  state.SetItemsProcessed(state.iterations() * deliveriesPerRound(count));
}

void BM_BusSparse(benchmark::State& state) {
  std::atomic<int> finished{0};
  auto consumers = makeConsumers(finished, static_cast<int>(state.range(0)));
  quorbel::EventBus bus(
      quorbel::EventBusOptions{false, {[](std::string_view) {}, [](std::string_view) {}}});
  for (auto& consumer : consumers) bus.Join(std::make_shared<CountingService>(*consumer));
  runSparse(state, consumers, finished,
            [&](quorbel::EventPtr event) { bus.RunEvent(std::move(event)); });
}

void BM_BaselineSparse(benchmark::State& state) {
  std::atomic<int> finished{0};
  auto consumers = makeConsumers(finished, static_cast<int>(state.range(0)));
  std::vector<std::unique_ptr<PlainQueue>> queues;
  for (auto& consumer : consumers) queues.push_back(std::make_unique<PlainQueue>(*consumer));
  runSparse(state, consumers, finished, [&](const quorbel::EventPtr& event) {
    for (auto& queue : queues) queue->Push(event);
  });
}

// 20 services joined, each message addressed to the first 2 (the consumers waited for).
void BM_BusAddressed(benchmark::State& state) {
  std::atomic<int> finished{0};
  auto audience = makeConsumers(finished, kAudienceSize);
  std::atomic<int> unused{0};
  auto others = makeConsumers(unused, static_cast<int>(state.range(0)) - kAudienceSize);
  quorbel::EventBus bus(
      quorbel::EventBusOptions{false, {[](std::string_view) {}, [](std::string_view) {}}});
  for (auto& consumer : audience) bus.Join(std::make_shared<CountingService>(*consumer, true));
  for (auto& consumer : others) bus.Join(std::make_shared<CountingService>(*consumer));
  runSparse<AddressedStateEvent>(state, audience, finished,
                                 [&](quorbel::EventPtr event) { bus.RunEvent(std::move(event)); });
}

BENCHMARK(BM_Bus)
    ->Arg(kConsumerCounts[0])
    ->Arg(kConsumerCounts[1])
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)
    ->Arg(kConsumerCounts[0])
    ->Arg(kConsumerCounts[1])
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BusSparse)->Arg(kConsumerCounts[1])->UseRealTime()->Unit(benchmark::kMicrosecond);
// Also with as many consumers as an addressed message has: the reference of BM_BusAddressed.
BENCHMARK(BM_BaselineSparse)
    ->Arg(kConsumerCounts[1])
    ->Arg(kAudienceSize)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusAddressed)->Arg(kConsumerCounts[1])->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!quorbel::bench::InitializeBenchmarks(argc, argv)) return 1;
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int consumers : kConsumerCounts) {
    const std::string busName = "BM_Bus/" + std::to_string(consumers) + "/real_time";
    const std::string baselineName = "BM_Baseline/" + std::to_string(consumers) + "/real_time";
    const auto bus = reporter.Counter(busName, "items_per_second");
    const auto baseline = reporter.Counter(baselineName, "items_per_second");
    if (bus && baseline) {
      std::printf("bus: %.3g deliveries/s, baseline: %.3g deliveries/s (%d senders, %d services)\n",
                  *bus, *baseline, kSenders, consumers);
    }
    // The same deliveries each round, so the time ratio is the throughput ratio.
    reporter.PrintRatio(
        "bus against baseline throughput, " + std::to_string(consumers) + " services", busName,
        baselineName, "goal: at least 0.5x");
  }
  const std::string sparse = "/" + std::to_string(kConsumerCounts[1]) + "/real_time";
  const auto busWake = reporter.Counter("BM_BusSparse" + sparse, "cpu_ns_per_message");
  const auto plainWake = reporter.Counter("BM_BaselineSparse" + sparse, "cpu_ns_per_message");
  quorbel::bench::PrintRatioLine("process CPU per message that wakes " +
                                     std::to_string(kConsumerCounts[1]) +
                                     " sleeping services, bus against baseline",
                                 busWake.value_or(0), plainWake.value_or(0), "goal: at least 0.5x");
  const auto busAddressed = reporter.Counter("BM_BusAddressed" + sparse, "cpu_ns_per_message");
  const auto plainAudience = reporter.Counter(
      "BM_BaselineSparse/" + std::to_string(kAudienceSize) + "/real_time", "cpu_ns_per_message");
  quorbel::bench::PrintRatioLine(
      "process CPU per message addressed to " + std::to_string(kAudienceSize) + " of " +
          std::to_string(kConsumerCounts[1]) +
          " sleeping services, bus against plain queues of only those",
      busAddressed.value_or(0), plainAudience.value_or(0), "goal: at least 0.5x");
  benchmark::Shutdown();
  return quorbel::bench::ExitStatus("bus_bench");
}
