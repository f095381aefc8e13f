// Delivery throughput of the bus: 4 senders, 10 joined services, against a plain
// mutex-and-condition-variable queue per consumer doing the same deliveries in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/event_bus.h"
#include "common/ratio_reporter.h"

namespace {

constexpr int kSenders = 4;
constexpr int kConsumers = 10;
constexpr int kPerSender = 2500;
constexpr long kDeliveriesPerRound = long{kSenders} * kPerSender * kConsumers;

// The high-volume kind: counted by the bus, not printed.
struct StateEvent final : quorbel::Event, quorbel::Verbose {
  std::string EventDescription() const override { return "StateEvent()"; }
  std::string VerboseKey() const override { return "HardwareState"; }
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
  for (int done = finished.load(std::memory_order_acquire); done < kConsumers;
       done = finished.load(std::memory_order_acquire)) {
    finished.wait(done);
  }
}

std::vector<std::unique_ptr<Consumer>> makeConsumers(std::atomic<int>& finished) {
  std::vector<std::unique_ptr<Consumer>> consumers;
  for (int i = 0; i < kConsumers; i++) {
    consumers.push_back(std::make_unique<Consumer>());
    consumers.back()->finished = &finished;
  }
  return consumers;
}

class CountingService final : public quorbel::ActiveService {
 public:
  explicit CountingService(Consumer& consumer) : consumer(consumer) {}
  bool Active() const override { return true; }
  void HandleEvent(quorbel::EventBus*, const quorbel::EventPtr&) override { consumer.Handle(); }
  void HandleCommand(quorbel::EventBus*, const quorbel::CommandPtr&) override {}

 private:
  Consumer& consumer;
};

void BM_Bus(benchmark::State& state) {
  std::atomic<int> finished{0};
  auto consumers = makeConsumers(finished);
  quorbel::EventBus bus(
      quorbel::EventBusOptions{false, {[](std::string_view) {}, [](std::string_view) {}}});
  for (auto& consumer : consumers) bus.Join(std::make_shared<CountingService>(*consumer));
  for (auto _ : state) {
    runRound(consumers, finished, [&](quorbel::EventPtr event) { bus.RunEvent(std::move(event)); });
  }
  state.SetItemsProcessed(state.iterations() * kDeliveriesPerRound);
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
  auto consumers = makeConsumers(finished);
  std::vector<std::unique_ptr<PlainQueue>> queues;
  for (auto& consumer : consumers) queues.push_back(std::make_unique<PlainQueue>(*consumer));
  for (auto _ : state) {
    runRound(consumers, finished, [&](const quorbel::EventPtr& event) {
      for (auto& queue : queues) queue->Push(event);
    });
  }
  state.SetItemsProcessed(state.iterations() * kDeliveriesPerRound);
}

BENCHMARK(BM_Bus)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorbel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bus = reporter.Counter("BM_Bus/real_time", "items_per_second");
  const auto baseline = reporter.Counter("BM_Baseline/real_time", "items_per_second");
  if (bus && baseline) {
    std::printf("bus: %.3g deliveries/s, baseline: %.3g deliveries/s (%d senders, %d services)\n",
                *bus, *baseline, kSenders, kConsumers);
  }
  // The same deliveries each round, so the time ratio is the throughput ratio.
  reporter.PrintRatio("bus against baseline throughput", "BM_Bus/real_time",
                      "BM_Baseline/real_time", "goal: at least 0.5x");
  benchmark::Shutdown();
}
